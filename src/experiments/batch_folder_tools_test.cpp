// The batch folder tools on a sequence folder of the synthetic dataset.
#include "experiments/batch_folder_tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "experiments/synthetic_dataset.h"
#include "foundation/flow_file.h"
#include "testing/fixtures.h"

namespace fs = std::filesystem;

namespace {

constexpr int kW = kSyntheticWidth, kH = kSyntheticHeight;

class BatchFolderToolsTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(data_.Created()); }

  std::string Folder(const std::string& name = "three") const { return data_.SequenceFolder(name); }
  // Names in the folder besides the frames.
  std::set<std::string> Outputs(const std::string& name = "three") const {
    std::set<std::string> names = FileNames(Folder(name));
    for (auto it = names.begin(); it != names.end();) {
      it = it->rfind("frame", 0) == 0 ? names.erase(it) : std::next(it);
    }
    return names;
  }
  // The flow of a file, checked to be w x h.
  FlowField ReadFlow(const std::string& path, int w = kW, int h = kH) const {
    FlowField flow;
    EXPECT_EQ(ReadFlowFileUV(flow.U, flow.V, path), 0) << path;
    EXPECT_EQ(flow.U.Width(), w) << path;
    EXPECT_EQ(flow.U.Height(), h) << path;
    return flow;
  }
  void ExpectConstant(const std::string& path, float u, float v) const {
    const FlowField flow = ReadFlow(path);
    if (flow.U.Empty()) return;
    double lo_u, hi_u, lo_v, hi_v;
    cv::minMaxLoc(flow.U.Mat(), &lo_u, &hi_u);
    cv::minMaxLoc(flow.V.Mat(), &lo_v, &hi_v);
    EXPECT_EQ(lo_u, u) << path;
    EXPECT_EQ(hi_u, u) << path;
    EXPECT_EQ(lo_v, v) << path;
    EXPECT_EQ(hi_v, v) << path;
  }

  SyntheticDataset data_{{{"three"}, {"two", 2, 1, 2}, {"empty", 2, 1, 0}}};
};

// The values one estimator call received, by the names of BaselineEstimator's parameters.
struct EstimatorCall {
  int width;
  float ratio;
  double wt_color, wt_grad, wt_smooth, eps_data, eps_grad, eps_smooth;
  float passed_on;
  int ani, ignored, pass, unread, multigrid_type, med;
};

}  // namespace

// Both batch estimates call the estimator once per pair with their positional values and write
// what it returns under their own names.
TEST_F(BatchFolderToolsTest, BatchEstimatesPassTheirValuesAndWriteTheFlows) {
  struct Case {
    const char* what;
    bool (*tool)(std::string, std::string, const BaselineEstimator&);
    const char* stem;
    double wt_smooth;
    float passed_on;
  };
  const Case cases[] = {{"BatchEstimateFolder", BatchEstimateFolder, "flow", 18.0, 0.0f},
                        {"BatchEstimateFolderOpt", BatchEstimateFolderOpt, "flow_opt", 0.0, 2.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SyntheticDataset fresh({{"three"}});
    std::vector<EstimatorCall> calls;
    const BaselineEstimator record =
        [&calls](const ImageB& img1, const ImageB& img2, ImageF& u, ImageF& v, float ratio,
                 double wt_color, double wt_grad, double wt_smooth, double eps_data,
                 double eps_grad, double eps_smooth, float passed_on, int ani, int ignored,
                 int pass, int unread, int multigrid_type, int med) {
          calls.push_back({img1.Width(), ratio, wt_color, wt_grad, wt_smooth, eps_data, eps_grad,
                           eps_smooth, passed_on, ani, ignored, pass, unread, multigrid_type, med});
          // An estimator hands back its own pictures; the tool must write those.
          const float k = static_cast<float>(calls.size());
          u = FilledImage(img2.Width(), img2.Height(), k);
          v = FilledImage(img2.Width(), img2.Height(), -k);
        };
    EXPECT_TRUE(c.tool(fresh.SequenceFolder("three"), ".png", record));
    ASSERT_EQ(calls.size(), 2u);
    for (const EstimatorCall& call : calls) {
      EXPECT_EQ(call.width, kW);
      EXPECT_EQ(call.ratio, 1.7f);
      EXPECT_EQ(call.wt_color, 1.0);
      EXPECT_EQ(call.wt_grad, 0.0);
      EXPECT_EQ(call.wt_smooth, c.wt_smooth);
      EXPECT_EQ(call.eps_data, 0.1);
      EXPECT_EQ(call.eps_grad, 0.1);
      EXPECT_EQ(call.eps_smooth, 0.01);
      EXPECT_EQ(call.passed_on, c.passed_on);
      EXPECT_EQ(call.ani, 1);
      EXPECT_EQ(call.ignored, 0);
      EXPECT_EQ(call.pass, 5);
      EXPECT_EQ(call.unread, 0);
      EXPECT_EQ(call.multigrid_type, -1);
      EXPECT_EQ(call.med, 0);
    }
    const std::string stem = fresh.SequenceFolder("three") + "/" + c.stem;
    ExpectConstant(stem + "1000.flo", 1.0f, -1.0f);
    ExpectConstant(stem + "1001.flo", 2.0f, -2.0f);
    std::set<std::string> outputs = FileNames(fresh.SequenceFolder("three"));
    EXPECT_EQ(outputs.size(), 3u + 4u);  // three frames, two flows with their pictures
    EXPECT_TRUE(outputs.count(std::string(c.stem) + "1001.ppm"));
  }
}

TEST_F(BatchFolderToolsTest, ZeroFlowWriters) {
  EXPECT_TRUE(BatchWriteFlowPairs(Folder(), ".png"));
  EXPECT_TRUE(BatchWriteFlowPairs(Folder("two"), ".png"));
  EXPECT_EQ(Outputs(), (std::set<std::string>{"pflow1000.flo", "pflow1000.ppm", "pflow1001.flo",
                                              "pflow1001.ppm", "nflow1000.flo", "nflow1000.ppm",
                                              "nflow1001.flo", "nflow1001.ppm", "diff1001.flo",
                                              "diff1001.ppm"}));
  EXPECT_EQ(Outputs("two"), (std::set<std::string>{"pflow1000.flo", "pflow1000.ppm",
                                                   "nflow1000.flo", "nflow1000.ppm"}));
  ExpectConstant(Folder() + "/diff1001.flo", 0.0f, 0.0f);

  EXPECT_TRUE(BatchWriteFolderFlows(Folder("two"), ".png"));
  EXPECT_EQ(Outputs("two"),
            (std::set<std::string>{"pflow1000.flo", "pflow1000.ppm", "nflow1000.flo",
                                   "nflow1000.ppm", "flow1000.flo", "flow1000.ppm"}));
  ExpectConstant(Folder("two") + "/flow1000.flo", 0.0f, 0.0f);
}

// A folder without frames is refused by every tool with a message, and nothing is written.
TEST_F(BatchFolderToolsTest, FolderWithoutFramesIsRefused) {
  using Tool = bool (*)(std::string, std::string);
  const Tool tools[] = {BatchWriteFlowPairs, BatchOcclusionMaps, BatchWriteFolderFlows,
                        RestoreBackupFlows};
  for (Tool tool : tools) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(tool(Folder("empty"), ".png"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(": no file in folder " + Folder("empty") + " ends in '.png' ("),
              std::string::npos)
        << err;
  }
  EXPECT_TRUE(Outputs("empty").empty());
}

// Backups are copied over the current flows; a missing backup leaves the current flow file.
TEST_F(BatchFolderToolsTest, RestoreBackupFlows) {
  fs::create_directory(Folder() + "/backup");
  ASSERT_TRUE(WriteConstantFlow(kW, kH, 1.5f, -0.5f, Folder() + "/backup/flow1000.flo"));
  ASSERT_TRUE(WriteConstantFlow(kW, kH, 3.0f, 4.0f, Folder() + "/flow1000.flo"));
  ASSERT_TRUE(WriteConstantFlow(kW, kH, 3.0f, 4.0f, Folder() + "/flow1001.flo"));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(RestoreBackupFlows(Folder(), ".png"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("RestoreBackupFlows: flow1001.flo left as it is\n"), std::string::npos) << err;
  ExpectConstant(Folder() + "/flow1000.flo", 1.5f, -0.5f);
  EXPECT_TRUE(fs::exists(Folder() + "/flow1000.ppm"));
  ExpectConstant(Folder() + "/flow1001.flo", 3.0f, 4.0f);
}

// Backward flow (3, 0): the three leftmost columns are reached by no vector (occluded, 255), the
// rest once (0). The forward flow (-3, 0) cancels it on the left half and not on the right half
// (where the backward flow is changed to (5, 0)). A stored flow of another size skips its pair.
TEST_F(BatchFolderToolsTest, BatchOcclusionMaps) {
  ImageF bwd_u = FilledImage(kW, kH, 3.0f);
  ASSERT_TRUE(WriteConstantFlow(kW, kH, -3.0f, 0.0f, Folder() + "/mpflow1000.flo"));
  for (int y = 0; y < kH; ++y) {
    for (int x = kW / 2; x < kW; ++x) *bwd_u.PixelPtr(x, y) = 5.0f;
  }
  ASSERT_TRUE(WriteTestFlow(bwd_u, FilledImage(kW, kH, 0.0f), Folder() + "/mnflow1000.flo"));
  ASSERT_TRUE(WriteConstantFlow(10, 10, 0, 0, Folder() + "/mpflow1001.flo"));

  testing::internal::CaptureStderr();
  EXPECT_FALSE(BatchOcclusionMaps(Folder(), ".png"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("BatchOcclusionMaps: pair 1 skipped\n"), std::string::npos) << err;
  EXPECT_EQ(Outputs(), (std::set<std::string>{"mpflow1000.flo", "mnflow1000.flo", "mpflow1001.flo",
                                              "occl1000.jpg", "ccmap1000.jpg"}));
  // The pictures are JPEG: compare against the middle grey, away from edges.
  const ImageB occl(Folder() + "/occl1000.jpg", kAsStored);
  const ImageB ccmap(Folder() + "/ccmap1000.jpg", kAsStored);
  ASSERT_EQ(occl.Width(), kW);
  ASSERT_EQ(ccmap.Width(), kW);
  EXPECT_GT(occl.PixelAt(1, 20), 128);
  EXPECT_LT(occl.PixelAt(16, 20), 128);
  EXPECT_LT(ccmap.PixelAt(12, 20), 128);  // target (9, 20): backward flow 3 there
  EXPECT_GT(ccmap.PixelAt(48, 20), 128);  // target (45, 20): backward flow 5
}

// An image carried through two flows of (1, 0): forward, each file one pixel further right;
// backward, pulled back through the last flow first. No flow: nothing to do, refused.
TEST_F(BatchFolderToolsTest, BatchWarpFolder) {
  TempFolder folder("batch_warp_");
  ASSERT_TRUE(folder.Created());
  const std::string dir = folder.Dir().string();
  const ImageB image = RandomTexture(24, 16, 3, 5, 1.0);
  ASSERT_TRUE(image.Save(dir + "/img.png"));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(BatchWarpFolder(dir, "img.png", 1));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "BatchWarpFolder: " + dir + " holds no \".flo\" file to carry the image through\n");
  EXPECT_EQ(FileNames(dir), (std::set<std::string>{"img.png"}));

  ASSERT_TRUE(WriteConstantFlow(24, 16, 1.0f, 0.0f, dir + "/a.flo"));
  ASSERT_TRUE(WriteConstantFlow(24, 16, 1.0f, 0.0f, dir + "/b.flo"));
  for (int direction : {1, 0}) {
    SCOPED_TRACE(direction);
    EXPECT_TRUE(BatchWarpFolder(dir, "img.png", direction));
    EXPECT_EQ(FileNames(dir), (std::set<std::string>{"img.png", "a.flo", "b.flo", "warp_1000.ppm",
                                                     "warp_1001.ppm"}));
    const ImageB first(dir + "/warp_1000.ppm", kColor), second(dir + "/warp_1001.ppm", kColor);
    ASSERT_EQ(first.Width(), 24);
    ASSERT_EQ(second.Width(), 24);
    // Forward: warp_1000 is the image moved by one pixel, warp_1001 by two. Backward: warp_1001
    // is the image pulled back by one pixel, warp_1000 by two.
    const int shift_1000 = direction ? -1 : 2, shift_1001 = direction ? -2 : 1;
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(first.PixelAt(10, 5, c), image.PixelAt(10 + shift_1000, 5, c));
      EXPECT_EQ(second.PixelAt(10, 5, c), image.PixelAt(10 + shift_1001, 5, c));
    }
  }

  testing::internal::CaptureStderr();
  EXPECT_FALSE(BatchWarpFolder(dir, "none.png", 0));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("BatchWarpFolder: cannot read the image " + dir + "/none.png\n"),
            std::string::npos)
      << err;
}

// Files named like the tools' outputs are left out of the frames, each reported, so that a second
// run takes the frames the first took; a carried image called like a warped result refuses the
// run before anything is written, and keeps its bytes.
TEST_F(BatchFolderToolsTest, OutputNamesAreNoFramesAndInputsAreNeverReplaced) {
  TempFolder folder("batch_inputs_");
  ASSERT_TRUE(folder.Created());
  const std::string dir = folder.Dir().string();
  const ImageB image = RandomTexture(24, 16, 3, 5, 1.0);
  // "flowx.ppm" lacks the number: a frame.
  for (const char* name :
       {"a.ppm", "diff1001.ppm", "flow1000.ppm", "flow_opt1000.ppm", "flowx.ppm", "z.ppm"}) {
    ASSERT_TRUE(image.Save(dir + "/" + name));
  }
  const std::string left_out = ": named like an output, not taken as a frame\n";
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(BatchWriteFolderFlows(dir, ".ppm"));
    // The second run also leaves out the colour picture the first wrote.
    std::string expected;
    for (const char* name : {"diff1001.ppm", "flow1000.ppm", "flow1001.ppm", "flow_opt1000.ppm"}) {
      if (run == 0 && std::string(name) == "flow1001.ppm") continue;
      expected += "Leaving out " + dir + "/" + name + left_out;
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
    // Frames a, flowx and z: two pairs.
    EXPECT_EQ(FileNames(dir),
              (std::set<std::string>{"a.ppm", "diff1001.ppm", "flow1000.ppm", "flow_opt1000.ppm",
                                     "flowx.ppm", "z.ppm", "flow1000.flo", "flow1001.flo",
                                     "flow1001.ppm"}));
  }
  fs::remove(dir + "/flow1000.flo");

  ASSERT_TRUE(WriteConstantFlow(24, 16, 1.0f, 0.0f, dir + "/a.flo"));
  ASSERT_TRUE(WriteConstantFlow(24, 16, 1.0f, 0.0f, dir + "/b.flo"));
  ASSERT_TRUE(image.Save(dir + "/warp_1001.ppm"));
  const auto image_size = fs::file_size(dir + "/warp_1001.ppm");
  fs::remove(dir + "/flow1001.flo");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(BatchWarpFolder(dir, "warp_1001.ppm", 1));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("would replace the input " + dir + "/warp_1001.ppm\n"), std::string::npos)
      << err;
  EXPECT_EQ(fs::file_size(dir + "/warp_1001.ppm"), image_size);
  EXPECT_EQ(ImageB(dir + "/warp_1001.ppm", kColor).PixelAt(3, 3, 1), image.PixelAt(3, 3, 1));
  // Refused before any work: the other result is not written either.
  EXPECT_NE(err.find("BatchWarpFolder: nothing written\n"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(dir + "/warp_1000.ppm"));
}
