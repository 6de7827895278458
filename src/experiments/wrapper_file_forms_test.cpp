// The file forms of the experiment wrappers: what they read, what they pass and what they write.
#include "experiments/wrapper_file_forms.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "experiments/synthetic_dataset.h"
#include "foundation/flow_file.h"
#include "foundation/interaction.h"
#include "testing/fixtures.h"

namespace {

// A baseline stand-in answering (3, -1) at the size of the frames it gets.
void ConstantBaseline(const ImageB& img1, const ImageB&, ImageF& u, ImageF& v, float, double,
                      double, double, double, double, double, float, int, int, int, int, int, int) {
  // Every pixel gets (3, -1) at frame 1's size, whatever the other arguments are, so each output
  // shows only what the form and its wrapper do to a known flow.
  u = FilledImage(img1.Width(), img1.Height(), 3.0f);
  v = FilledImage(img1.Width(), img1.Height(), -1.0f);
}

// A fixed-point stand-in adding 0.5 to the flow it is given.
void StepFixedPoint(const ImageB&, const ImageB&, ImageF& u, ImageF& v, float, const ImageF&,
                    const ImageF&, const ImageF&, double, double, double, float, int, int, int, int,
                    int) {
  // Adds 0.5 to both components on each call, so the number of calls can be read from the result.
  u.Mat() += 0.5f;
  v.Mat() += 0.5f;
}

}  // namespace

TEST(WrapperFileFormsTest, ReadCallAndWrite) {
  SetDebugWindowsEnabled(false);
  SyntheticDataset data({{"a"}});
  ASSERT_TRUE(data.Created());
  const std::string folder = data.SequenceFolder("a");
  const std::string f0 = folder + "/frame0.png", f1 = folder + "/frame1.png";
  // A constant (1, 2) flow at the synthetic size, used below as both the start flow and the ground
  // truth.
  ASSERT_TRUE(WriteConstantFlow(kSyntheticWidth, kSyntheticHeight, 1, 2, folder + "/start.flo"));

  // Whatever the calls print to stdout is captured and dropped.
  testing::internal::CaptureStdout();
  EXPECT_TRUE(EstimateAtSizeFiles(f0, f1, folder + "/half.flo", 32, 24, 1, 1.7f, 1, 0, 10, 0.1, 0.1,
                                  0.01, 0, 0, 0, 1, ConstantBaseline));
  EXPECT_TRUE(EstimateUpscaledFiles(f0, f1, folder + "/up.flo", 2, 1.7f, 1, 0, 10, 0.1, 0.1, 0.01,
                                    0, 0, 0, 1, ConstantBaseline));
  EXPECT_TRUE(RepeatRefineAndScoreFiles(f0, f1, folder + "/start.flo", folder + "/end.flo", 0, 0,
                                        folder + "/start.flo", StepFixedPoint));
  EXPECT_TRUE(EstimateWithDataTermSelectionFiles(f0, f1, folder + "/selected.flo", ConstantBaseline,
                                                 StepFixedPoint));
  testing::internal::GetCapturedStdout();

  struct Expected {
    const char* name;
    int w;
    float u, v;
  };
  // half and up hold half the baseline's (3, -1). end is 1 + 10 x 0.5 = 6 and 2 + 10 x 0.5 = 7,
  // ten steps from (1, 2). half has the requested width 32, the others the frames' 64.
  for (const Expected& e :
       {Expected{"half", 32, 1.5f, -0.5f}, Expected{"up", 64, 1.5f, -0.5f},
        Expected{"end", 64, 6.0f, 7.0f}, Expected{"selected", 64, 0.5f, 0.5f}}) {
    SCOPED_TRACE(e.name);
    ImageF u, v;
    ASSERT_EQ(ReadFlowFileUV(u, v, folder + "/" + e.name + ".flo"), 0);
    EXPECT_EQ(u.Width(), e.w);
    EXPECT_NEAR(u.PixelAt(5, 5), e.u, 1e-5);
    EXPECT_NEAR(v.PixelAt(5, 5), e.v, 1e-5);
    // Each flow must have its ".ppm" colour picture beside it in the folder.
    EXPECT_TRUE(FileNames(folder).count(std::string(e.name) + ".ppm"));
  }

  // Unreadable inputs: a message, nothing written.
  testing::internal::CaptureStderr();
  // missing.flo does not exist, so this fails at the start-flow read, after the output check and
  // the frame reads have passed.
  EXPECT_FALSE(RepeatRefineAndScoreFiles(f0, f1, folder + "/missing.flo", folder + "/never.flo", 0,
                                         0, folder + "/start.flo", StepFixedPoint));
  EXPECT_FALSE(EstimateWithDataTermSelectionFiles(
      folder + "/missing.png", f1, folder + "/never.flo", ConstantBaseline, StepFixedPoint));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("RepeatRefineAndScore: cannot read the flow " + folder + "/missing.flo\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("EstimateWithDataTermSelection: cannot read the picture " + folder +
                     "/missing.png\n"),
            std::string::npos)
      << err;
  // Neither failing call may leave never.flo behind.
  EXPECT_FALSE(FileNames(folder).count("never.flo"));
}
