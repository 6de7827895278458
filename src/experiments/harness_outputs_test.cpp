// The lab's flow writer: the bytes of the flow-and-picture writer, both files or neither.
#include "experiments/harness_outputs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "experiments/synthetic_dataset.h"
#include "foundation/flow_color.h"
#include "testing/fixtures.h"
#include "testing/program_runs.h"

namespace fs = std::filesystem;

namespace {

// A flow with some motion everywhere, so that its colour picture is not uniform.
void RampFlow(ImageF* u, ImageF* v) {
  *u = ImageF(9, 7);
  *v = ImageF(9, 7);
  for (int y = 0; y < 7; ++y) {
    for (int x = 0; x < 9; ++x) {
      u->Row(y)[x] = 0.5f * x - 2.0f;
      v->Row(y)[x] = 0.25f * y - 1.0f;
    }
  }
}

}  // namespace

// The same files as WriteFlowAndColorImage with maximum motion -1 and HSL colours, and no
// hidden file left beside them.
TEST(HarnessOutputsTest, WritesTheFilesOfTheFlowAndPictureWriter) {
  TempFolder folder("harness_outputs_");
  ASSERT_TRUE(folder.Created());
  ImageF u, v;
  RampFlow(&u, &v);
  ASSERT_TRUE(WriteFlowWithPicture("Test", u, v, folder.Path("a.flo")));
  ASSERT_TRUE(WriteFlowAndColorImage(u, v, folder.Path("b.flo"), -1.0f, 0));
  EXPECT_EQ(ReadFileBytes(folder.Path("a.flo")), ReadFileBytes(folder.Path("b.flo")));
  EXPECT_EQ(ReadFileBytes(folder.Path("a.ppm")), ReadFileBytes(folder.Path("b.ppm")));
  EXPECT_EQ(FileNames(folder.Dir().string()),
            (std::set<std::string>{"a.flo", "a.ppm", "b.flo", "b.ppm"}));
}

// When the picture cannot take its name (a folder stands there), the flow file keeps its former
// bytes: one message, false, no hidden file left.
TEST(HarnessOutputsTest, NoFlowFileWithoutItsPicture) {
  TempFolder folder("harness_outputs_");
  ASSERT_TRUE(folder.Created());
  const std::string flow = folder.Path("a.flo");
  std::ofstream(flow) << "former";
  fs::create_directory(folder.Path("a.ppm"));
  ImageF u, v;
  RampFlow(&u, &v);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(WriteFlowWithPicture("Test", u, v, flow));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("Test: could not write " + folder.Path("a.ppm") + " (", 0), 0u) << err;
  EXPECT_NE(err.find("), so neither " + flow + " nor " + folder.Path("a.ppm") + " is written\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(ReadFileBytes(flow), "former");
  EXPECT_EQ(FileNames(folder.Dir().string()), std::set<std::string>{"a.flo"});
  EXPECT_TRUE(fs::is_directory(folder.Path("a.ppm")));
}
