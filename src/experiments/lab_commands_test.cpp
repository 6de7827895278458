// stravelle-lab's command line: the list, refusals, and one real run.
#include "experiments/lab_commands.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "experiments/synthetic_dataset.h"
#include "foundation/flow_file.h"
#include "testing/fixtures.h"

namespace {

// The exit status and the two streams RunLab wrote to, kept apart so a test can check that a
// refusal leaves `out` empty and that a run leaves `err` empty.
struct LabRun {
  int status;
  std::string out, err;
};

// argv[0] is the program name, as RunLab expects, and the rest borrow c_str() pointers from
// `args`. Those pointers stay valid because `args` outlives the RunLab call and only copied
// strings are returned.
LabRun Lab(const std::vector<std::string>& args) {
  std::vector<const char*> argv = {"stravelle-lab"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  const int status = RunLab(static_cast<int>(argv.size()), argv.data(), out, err);
  return {status, out.str(), err.str()};
}

}  // namespace

// Without arguments: every harness on its own line with its argument names, names unique.
TEST(LabCommandsTest, ListsEveryHarness) {
  // With no argument RunLab prints the list on `out`, gives status 0 and writes nothing to `err`.
  const LabRun run = Lab({});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  std::set<std::string> names;
  for (const LabCommand& command : LabCommands()) {
    // set::insert reports false for a name already seen, so a harness listed twice fails here.
    EXPECT_TRUE(names.insert(command.name).second) << command.name;
    // A listing line is two spaces, the name, then each argument name after one space. Requiring
    // the newline before and after makes the whole line match, not a prefix of a longer one.
    std::string line = "\n  " + command.name;
    for (const std::string& arg : command.arg_names) line += " " + arg;
    EXPECT_NE(run.out.find(line + "\n"), std::string::npos) << line;
  }
  // These two fixed lines pin the listing independently of the table, since the loop above would
  // still pass if a table row itself changed its argument names.
  EXPECT_NE(run.out.find("  CompareFlowFiles est_flow gt_flow\n"), std::string::npos);
  EXPECT_NE(run.out.find("  BatchWarpFolder folder image_name direction\n"), std::string::npos);
}

TEST(LabCommandsTest, RefusalsExitWithStatus2) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // EstimateAtSize's numbers with one changed: ratio, wt_smooth, passed_on or pass.
  const auto at_size = [](const char* ratio, const char* wt_smooth, const char* passed_on,
                          const char* pass) {
    // Eighteen words: the name and seventeen arguments in the function's order. Every value except
    // the one a case changes is valid, with ratio 1.7, wt_smooth 1, passed_on 0 and pass 3, so
    // each refusal comes from the changed argument alone.
    return std::vector<std::string>{
        "EstimateAtSize", "f0.png", "f1.png", "o.flo", "24",      "18", "1", ratio, "1", "0",
        wt_smooth,        "0.1",    "0.1",    "0.01",  passed_on, "1",  "0", pass};
  };
  // scale is the fourth argument. The other eleven values stay fixed and valid, so only scale can
  // cause the refusal.
  const auto upscaled = [](const char* scale) {
    return std::vector<std::string>{"EstimateUpscaled",
                                    "f0.png",
                                    "f1.png",
                                    "o.flo",
                                    scale,
                                    "1.7",
                                    "1",
                                    "0",
                                    "10",
                                    "0.1",
                                    "0.1",
                                    "0.01",
                                    "0",
                                    "1",
                                    "0",
                                    "3"};
  };
  const std::string at_size_err = "stravelle-lab: EstimateAtSize: ";
  const std::string upscaled_err = "stravelle-lab: EstimateUpscaled: ";
  // Each case pairs a command line with its exact message. Names are matched case-sensitively, and
  // too many arguments are refused as well as too few. An empty text is not a number. 99999999999
  // exceeds a 32-bit int. 3.5e38 exceeds the largest float, and -1e309 the largest double.
  // 1.00000001 becomes exactly 1.0f and so fails "above 1". Even the argument named unused1 must
  // be a number.
  const Case cases[] = {
      {{"NoSuchHarness"},
       "stravelle-lab: unknown harness 'NoSuchHarness' (run without arguments for the list)\n"},
      {{"comparefLowfiles", "a", "b"},
       "stravelle-lab: unknown harness 'comparefLowfiles' (run without arguments for the list)\n"},
      {{"CompareFlowFiles", "a"},
       "stravelle-lab: CompareFlowFiles takes 2 arguments: est_flow gt_flow\n"},
      {{"ListDatasetPairs", "a", "b", "c"},
       "stravelle-lab: ListDatasetPairs takes 2 arguments: image_root gt_root\n"},
      {{"HalveGroundTruthFlows"},
       "stravelle-lab: HalveGroundTruthFlows takes 1 argument: gt_root\n"},
      {{"BatchWarpFolder", "d", "i.png", "1x"},
       "stravelle-lab: BatchWarpFolder: direction: '1x' is not a number\n"},
      {{"BatchWarpFolder", "d", "i.png", "1.5"},
       "stravelle-lab: BatchWarpFolder: direction: '1.5' is not an integer\n"},
      {{"BatchWarpFolder", "d", "i.png", ""},
       "stravelle-lab: BatchWarpFolder: direction: '' is not a number\n"},
      // Numbers beyond their type's range are not numbers of that type.
      {{"BatchWarpFolder", "d", "i.png", "99999999999"},
       "stravelle-lab: BatchWarpFolder: direction: '99999999999' does not fit an integer\n"},
      {at_size("1.7", "1", "3.5e38", "3"),
       at_size_err + "passed_on: '3.5e38' is not a finite 32-bit number\n"},
      {at_size("3.5e38", "1", "0", "3"),
       at_size_err + "ratio: '3.5e38' is not a finite 32-bit number\n"},
      {at_size("1.7", "-1e309", "0", "3"),
       at_size_err + "wt_smooth: '-1e309' is not a finite number\n"},
      {at_size("1.7", "inf", "0", "3"), at_size_err + "wt_smooth: 'inf' is not a finite number\n"},
      {at_size("1.7", "nan", "0", "3"), at_size_err + "wt_smooth: 'nan' is not a number\n"},
      // The ranges the table rows set.
      {at_size("1.7", "1", "0", "101"), at_size_err + "pass: 101 is above 100\n"},
      {at_size("1.7", "1", "0", "2147483647"), at_size_err + "pass: 2147483647 is above 100\n"},
      {at_size("1", "1", "0", "3"), at_size_err + "ratio: 1 is not above 1\n"},
      {at_size("0.5", "1", "0", "3"), at_size_err + "ratio: 0.5 is not above 1\n"},
      // 1 as a 32-bit float.
      {at_size("1.00000001", "1", "0", "3"),
       at_size_err + "ratio: 1.00000001 (1 as a 32-bit number) is not above 1\n"},
      {{"EstimateAtSize", "f0.png", "f1.png", "o.flo", "0", "18", "1", "1.7", "1", "0", "1", "0.1",
        "0.1", "0.01", "0", "1", "0", "3"},
       at_size_err + "out_width: 0 is below 1\n"},
      {upscaled("0"),
       upscaled_err + "scale: 0 is 0 or below; it must be above 0 and at most 65535\n"},
      {upscaled("-1"),
       upscaled_err + "scale: -1 is 0 or below; it must be above 0 and at most 65535\n"},
      {upscaled("65535.5"),
       upscaled_err + "scale: 65535.5 is above 65535; it must be above 0 and at most 65535\n"},
      {{"RepeatRefineAndScore", "f0.png", "f1.png", "s.flo", "e.flo", "x", "0", "gt.flo"},
       "stravelle-lab: RepeatRefineAndScore: unused1: 'x' is not a number\n"},
  };
  // SCOPED_TRACE names the expected message, so a failure shows which case broke.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const LabRun run = Lab(c.args);
    EXPECT_EQ(run.status, 2);
    // Command-line refusals write only to `err`, never to `out`.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
}

// The values at and beyond the old bounds that the estimates define reach the harness (which
// refuses the missing frames): every finite weight and epsilon, pass 0 and below, any ratio from
// 1.01, any passed-on and ignored value, tiny numbers rounding to zero, and the scale's ends.
TEST(LabCommandsTest, RangeBoundsReachTheHarness) {
  // Every value here lies inside what its argument admits. The first run tries scale's top end
  // 65535 and extreme finite weights and integers. The second tries a tiny positive scale, 3.4e38
  // and values far below the smallest double. All pass conversion, so the harness runs and stops
  // at the missing frame.
  const std::vector<std::vector<std::string>> runs = {
      {"EstimateUpscaled", "none0.png", "none1.png", "o.flo", "65535", "1.0001", "-1e300", "+0",
       "1e300", "-5", "0", "1e300", "-3.4e38", "-7", "2147483647", "-2147483648"},
      {"EstimateUpscaled", "none0.png", "none1.png", "o.flo", "1e-40", "3.4e38", "0", "1e-400", "0",
       "0", "0", "0", "1e-50", "0", "0", "0"},
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(args[4]);
    // The harness writes its refusal to the process's standard error, not to the `err` stream
    // given to RunLab, so it has to be captured here. run.err stays empty because the command line
    // itself was accepted.
    testing::internal::CaptureStderr();
    const LabRun run = Lab(args);
    const std::string err = testing::internal::GetCapturedStderr();
    // Status 1 marks a refusal by the harness, as opposed to 2 for a refused command line.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(err, "EstimateUpscaled: cannot read the picture none0.png\n");
  }
}

// A real run through the table: the arguments reach the harness in order.
TEST(LabCommandsTest, RunsTheNamedHarness) {
  // One sequence, "a", whose folder holds frame0.png to frame2.png, which makes two pairs.
  SyntheticDataset data({{"a"}});
  ASSERT_TRUE(data.Created());
  const std::string folder = data.SequenceFolder("a");
  LabRun run = Lab({"BatchWriteFolderFlows", folder, ".png"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // Two pairs give flow1000 and flow1001 (N = 1000 + K), each with its .ppm. The set equality also
  // proves that nothing else was written.
  EXPECT_EQ(FileNames(folder),
            (std::set<std::string>{"frame0.png", "frame1.png", "frame2.png", "flow1000.flo",
                                   "flow1000.ppm", "flow1001.flo", "flow1001.ppm"}));

  // est.flo sorts before flow1000.flo in byte order ('e' < 'f'), so the folder now holds three
  // flows with indices 0 to 2.
  ASSERT_TRUE(WriteConstantFlow(kSyntheticWidth, kSyntheticHeight, 2, 1, folder + "/est.flo"));
  testing::internal::CaptureStdout();
  // "-0" reads as the integer 0, which chooses the backward direction. Standard output is captured
  // only to keep it out of the test log, then discarded.
  run = Lab({"BatchWarpFolder", folder, "frame0.png", "-0"});
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(run.status, 0);
  // Three flows carry the image three times, so the last picture is warp_(1000 + 2).ppm.
  EXPECT_TRUE(FileNames(folder).count("warp_1002.ppm"));  // three flows: est, flow1000, flow1001
}

// The in-memory drivers run through their file forms: the flows of a folder in, the chained
// flows out under the prefix.
TEST(LabCommandsTest, RunsAFlowListDriverOnFiles) {
  TempFolder folder("lab_flow_lists_");
  ASSERT_TRUE(folder.Created());
  // Two 20x16 constant flows, (1, 0) and (2, 1), named so that flow0 comes first in byte order.
  ASSERT_TRUE(WriteConstantFlow(20, 16, 1, 0, folder.Path("flow0.flo")));
  ASSERT_TRUE(WriteConstantFlow(20, 16, 2, 1, folder.Path("flow1.flo")));
  const std::string prefix = folder.Path("out_");
  // The two index arguments are both -1, which the harness accepts as the first index (as its
  // refusal below states).
  LabRun run = Lab({"ForwardWarpFlowLists", folder.Dir().string(), prefix, "-1", "-1"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  ImageF u, v;
  ASSERT_EQ(ReadFlowFileUV(u, v, prefix + "1.flo"), 0);
  // The second chained flow is the sum of the two constant flows at the interior pixel (10, 8): u
  // = 1 + 2 = 3 and v = 0 + 1 = 1.
  EXPECT_EQ(u.PixelAt(10, 8), 3.0f);
  EXPECT_EQ(v.PixelAt(10, 8), 1.0f);
  EXPECT_TRUE(FileNames(folder.Dir().string()).count("out_0.ppm"));

  testing::internal::CaptureStderr();
  // A first index of 1 converts without trouble, so the command line accepts it; the harness then
  // refuses it itself on standard error.
  run = Lab({"ForwardWarpFlowLists", folder.Dir().string(), prefix, "1", "2"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ForwardWarpFlowLists: the first index must be 0 (or -1)\n");
  EXPECT_EQ(run.status, 1);  // a refusal of the harness, not of the command line
}
