// The experiment wrappers with recording stand-in estimators, and the flow-list drivers.
#include "experiments/experiment_wrappers.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "experiments/synthetic_dataset.h"
#include "foundation/interaction.h"
#include "testing/fixtures.h"

namespace {

// The values of one baseline call after the frames and flow, in order, and the frames' size.
struct BaselineCall {
  // The size of frame 1 as the estimator received it, which is the work size after any
  // enlargement.
  int width, height;
  // The ratio, six reals, the float and six integers, all widened to double so that one vector
  // comparison checks all fourteen.
  std::vector<double> values;
};

// Records every call and answers with the constant flow (answer_u, answer_v) at the frames' size.
BaselineEstimator RecordingBaseline(std::vector<BaselineCall>& calls, float answer_u,
                                    float answer_v) {
  // calls is captured by reference, so the vector must outlive the returned estimator.
  return [&calls, answer_u, answer_v](const ImageB& img1, const ImageB&, ImageF& u, ImageF& v,
                                      float ratio, double a, double b, double c, double d, double e,
                                      double f, float g, int i0, int i1, int i2, int i3, int i4,
                                      int i5) {
    calls.push_back({img1.Width(),
                     img1.Height(),
                     {ratio, a, b, c, d, e, f, g, double(i0), double(i1), double(i2), double(i3),
                      double(i4), double(i5)}});
    // Answers at the size the estimator received, so the wrapper's resize back into the outputs is
    // exercised.
    u = FilledImage(img1.Width(), img1.Height(), answer_u);
    v = FilledImage(img1.Width(), img1.Height(), answer_v);
  };
}

// Together with Max, this lets ExpectConstant test every pixel with two comparisons.
double Min(const ImageF& image) {
  double lo, hi;
  cv::minMaxLoc(image.Mat(), &lo, &hi);
  return lo;
}
double Max(const ImageF& image) {
  double lo, hi;
  cv::minMaxLoc(image.Mat(), &lo, &hi);
  return hi;
}

// Every value of `image` within 1e-5 of `value`.
void ExpectConstant(const ImageF& image, double value) {
  EXPECT_NEAR(Min(image), value, 1e-5);
  EXPECT_NEAR(Max(image), value, 1e-5);
}

}  // namespace

// The resizing wrappers: the size the estimator works at, the values passed on, and the flow
// brought back to the output size with its vectors scaled.
TEST(ResizingWrappersTest, WorkSizeValuesAndScaledFlow) {
  // Each case gives the expected work size and output vectors, worked out from the plan rules.
  struct Case {
    const char* what;
    bool upscaled;
    int w, h;          // frames
    int out_w, out_h;  // outputs
    float scale;
    int work_w, work_h;  // where the estimator runs
    double u, v;         // the output for an answer of (4, -6)
  };
  // In the first case the factors are 100 / 200 and 75 / 150, so (4, -6) becomes (2, -3). In the
  // second, v is divided by 90 / 60 and gives -4. In the third, scale 7 would enlarge the frames
  // if it were read.
  const Case cases[] = {
      // 75 x 2.0 + 0.5 = 150.5 truncates to 150.
      {"upscaled by 2", true, 100, 75, 100, 75, 2.0f, 200, 150, 2.0, -3.0},
      // 101 x 1.5 + 0.5 = 152; u divided by 152 / 101, v by 90 / 60.
      {"upscaled by 1.5", true, 101, 60, 101, 60, 1.5f, 152, 90, 4.0f / (152.0f / 101.0f), -4.0},
      {"at half size, scale not read", false, 64, 48, 32, 24, 7.0f, 64, 48, 2.0, -3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The texture content doesn't matter here, because the recording estimator answers with a
    // constant flow.
    const ImageB img1 = RandomTexture(c.w, c.h, 3, 1), img2 = RandomTexture(c.w, c.h, 3, 2);
    ImageF out_u(c.out_w, c.out_h), out_v(c.out_w, c.out_h);
    std::vector<BaselineCall> calls;
    testing::internal::CaptureStdout();
    // Both wrappers have the same signature, so the conditional chooses between the two functions.
    const bool done = (c.upscaled ? EstimateUpscaled : EstimateAtSize)(
        img1, img2, out_u, out_v, c.scale, 1.6f, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 0.5f, 7, 8, 9,
        RecordingBaseline(calls, 4.0f, -6.0f));
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(done);
    // Elapsed seconds vary from run to run, so the digits before each newline are replaced by N
    // before comparing.
    EXPECT_EQ(std::regex_replace(out, std::regex("[0-9]+\n"), "N\n"),
              c.upscaled ? "-----up--- N\n-------- N\n" : "");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].width, c.work_w);
    EXPECT_EQ(calls[0].height, c.work_h);
    // 1.6f and 0.5f are floats so that their widened values match what was recorded. The last
    // three values are the constants CallBaseline appends.
    EXPECT_EQ(calls[0].values,
              (std::vector<double>{1.6f, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 0.5f, 7, 8, 9, 0, -1, 0}));
    EXPECT_EQ(out_u.Width(), c.out_w);
    EXPECT_EQ(out_u.Height(), c.out_h);
    // Bicubic resizing keeps a constant image constant, so each output is the answer times its
    // factor everywhere.
    ExpectConstant(out_u, c.u);
    ExpectConstant(out_v, c.v);
  }

  // All three refusals share one calls list, which must stay empty because each is refused before
  // any estimate runs.
  std::vector<BaselineCall> calls;
  const ImageB frame = RandomTexture(20, 10, 3, 1);
  ImageF empty, out(20, 10);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(EstimateAtSize(frame, frame, empty, out, 1.0f, 1.6f, 1, 2, 3, 4, 5, 6, 0.5f, 7, 8, 9,
                              RecordingBaseline(calls, 0, 0)));
  // Widths 20 and 21 fail the frame check before the scale is considered.
  EXPECT_FALSE(EstimateUpscaled(frame, RandomTexture(21, 10, 3, 1), out, out, 1.0f, 1.6f, 1, 2, 3,
                                4, 5, 6, 0.5f, 7, 8, 9, RecordingBaseline(calls, 0, 0)));
  // Scale 0 gives 0.5 a side, below the one-pixel minimum.
  EXPECT_FALSE(EstimateUpscaled(frame, frame, out, out, 0.0f, 1.6f, 1, 2, 3, 4, 5, 6, 0.5f, 7, 8, 9,
                                RecordingBaseline(calls, 0, 0)));
  // One line per refusal, in call order, each starting with the caller's name.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "EstimateAtSize: the output u must be a picture and the output v of its size\n"
            "EstimateUpscaled: the frames must be two pictures of one size and channel count\n"
            "EstimateUpscaled: the scale must give an enlargement of 1 to 65535 pixels a side\n");
  EXPECT_TRUE(calls.empty());
}

// Ten fixed-point estimates with the weight images 1, 0, 10, each continuing from the last, each
// shown (windows off: the summary line only) and scored.
TEST(RepeatRefineAndScoreTest, TenEstimatesFromTheCarriedFlow) {
  // With windows off, showing a flow only prints its line, so the loop never waits for a key.
  SetDebugWindowsEnabled(false);
  const ImageB img1 = RandomTexture(24, 16, 3, 1), img2 = RandomTexture(24, 16, 3, 2);
  ImageF u = FilledImage(24, 16, 0.0f), v = FilledImage(24, 16, 0.0f);
  const ImageF gt = FilledImage(24, 16, 1.0f);
  int calls = 0;
  const FixedPointEstimator stand_in = [&calls](const ImageB&, const ImageB&, ImageF& u, ImageF& v,
                                                float ratio, const ImageF& dw, const ImageF& gw,
                                                const ImageF& sw, double e1, double e2, double e3,
                                                float f, int i0, int i1, int i2, int i3, int i4) {
    ++calls;
    // The weight images are constant, so sampling one pixel checks the whole image.
    EXPECT_EQ(
        (std::vector<double>{ratio, dw.PixelAt(3, 4), gw.PixelAt(3, 4), sw.PixelAt(3, 4), e1, e2,
                             e3, f, double(i0), double(i1), double(i2), double(i3), double(i4)}),
        (std::vector<double>{1.7f, 1, 0, 10, 0.1, 0.1, 0.01, 0, 0, 0, 1, 0, 0}));
    u.Mat() += 1.0f;
    v.Mat() -= 1.0f;
  };
  testing::internal::CaptureStdout();
  // The two unread floats are given nonzero values to show they change nothing.
  ASSERT_TRUE(RepeatRefineAndScore(img1, img2, u, v, 3.0f, 4.0f, gt, gt, stand_in));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(calls, 10);
  ExpectConstant(u, 10.0);
  ExpectConstant(v, -10.0);
  int shown = 0;
  // Counts the occurrences of "max motion", one for each flow shown.
  for (std::size_t at = out.find("max motion"); at != std::string::npos;
       at = out.find("max motion", at + 1)) {
    ++shown;
  }
  EXPECT_EQ(shown, 10);

  testing::internal::CaptureStderr();
  // The 23-wide ground truth is refused before any estimate, so the call count stays at 10.
  EXPECT_FALSE(RepeatRefineAndScore(img1, img2, u, v, 0, 0, FilledImage(23, 16, 0), gt, stand_in));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "RepeatRefineAndScore: the flow and the ground truth must be of the frames' size\n");
  EXPECT_EQ(calls, 10);
}

// Where the colour and gradient estimates agree both data weights are 0.5; where they differ
// the better-matching term gets the whole weight. The smoothness weight is 10 everywhere.
TEST(DataTermSelectionTest, WeightsFromTheTwoEstimates) {
  const cv::Mat canvas = RandomTextureMat(80, 60, 3, 5, 2.0);
  ImageB img1, img2;
  img1.Attach(canvas(cv::Rect(4, 4, 64, 48)).clone());
  img2.Attach(canvas(cv::Rect(2, 3, 64, 48)).clone());  // content moved by (2, 1)
  struct Case {
    const char* what;
    bool agree;
  };
  // In the second case the gradient-weighted call (first real 0) answers a zero flow, so the two
  // estimates differ wherever the shift is nonzero.
  for (const Case c : {Case{"estimates agree", true}, Case{"gradient estimate is zero", false}}) {
    SCOPED_TRACE(c.what);
    std::vector<BaselineCall> calls;
    const BaselineEstimator baseline = [&](const ImageB& a, const ImageB& b, ImageF& u, ImageF& v,
                                           float ratio, double r0, double r1, double r2, double r3,
                                           double r4, double r5, float f, int i0, int i1, int i2,
                                           int i3, int i4, int i5) {
      calls.push_back({a.Width(),
                       a.Height(),
                       {ratio, r0, r1, r2, r3, r4, r5, f, double(i0), double(i1), double(i2),
                        double(i3), double(i4), double(i5)}});
      // Calls that don't answer zero return the measured whole-pixel shift.
      const FlowField shift = EstimateWholePixelShift(a, b);
      const bool zero = !c.agree && r0 == 0.0;
      u = zero ? FilledImage(a.Width(), a.Height(), 0) : shift.U;
      v = zero ? FilledImage(a.Width(), a.Height(), 0) : shift.V;
    };
    ImageF colour, gradient, smooth;
    std::vector<double> values;
    const FixedPointEstimator fixed_point = [&](const ImageB&, const ImageB&, ImageF& u, ImageF& v,
                                                float ratio, const ImageF& dw, const ImageF& gw,
                                                const ImageF& sw, double e1, double e2, double e3,
                                                float f, int i0, int i1, int i2, int i3, int i4) {
      // The weight images are kept so they can be checked after the wrapper returns.
      colour = dw;
      gradient = gw;
      smooth = sw;
      values = {ratio, e1, e2, e3, f, double(i0), double(i1), double(i2), double(i3), double(i4)};
      // A constant answer lets the test confirm that the wrapper's outputs are the fixed-point
      // result.
      u = FilledImage(64, 48, 7.0f);
      v = FilledImage(64, 48, 8.0f);
    };
    ImageF out_u, out_v;
    ASSERT_TRUE(EstimateWithDataTermSelection(img1, img2, out_u, out_v, baseline, fixed_point));
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].values,
              (std::vector<double>{1.7f, 1.0, 0.0, 10.0, 0.1, 0.1, 0.01, 0, 0, 0, 1, 0, -1, 0}));
    EXPECT_EQ(calls[1].values,
              (std::vector<double>{1.7f, 0.0, 1.0, 10.0, 0.1, 0.1, 0.01, 0, 0, 0, 1, 0, -1, 0}));
    EXPECT_EQ(values, (std::vector<double>{1.7f, 0.1, 0.1, 0.01, 0, 0, 0, 1, 0, 0}));
    ExpectConstant(out_u, 7.0);
    ExpectConstant(out_v, 8.0);
    ASSERT_EQ(colour.Width(), 64);
    ExpectConstant(smooth, 10.0);
    // The data weights are S and 1 - S, with S equal to 0, 0.5 or 1, so they sum to exactly 1 at
    // every pixel.
    cv::Mat sum = colour.Mat() + gradient.Mat();
    EXPECT_EQ(cv::countNonZero(sum != 1.0f), 0);
    if (c.agree) {
      ExpectConstant(colour, 0.5);
    } else {
      // Only 0 or 1, and the colour term (which found the motion) nearly everywhere.
      EXPECT_EQ(cv::countNonZero((colour.Mat() != 0.0f) & (colour.Mat() != 1.0f)), 0);
      // 64 * 48 * 9 / 10 is 2764 in integer arithmetic, so more than 2764 of the 3072 pixels must
      // choose the colour term.
      EXPECT_GT(cv::countNonZero(colour.Mat() == 1.0f), 64 * 48 * 9 / 10);
    }
  }
}

// Chaining pair flows into flows from the first frame: constant flows add up; one flow is
// copied; the index rules and refusals.
TEST(FlowListDriversTest, ChainsAndRefusals) {
  // Pair flows (1, 0), (2, 1) and (-0.5, 0.25). Constant flows compose by adding, giving the
  // running sums (1, 0), (3, 1) and (2.5, 1.25).
  const std::vector<ImageF> us = {FilledImage(20, 16, 1), FilledImage(20, 16, 2),
                                  FilledImage(20, 16, -0.5f)};
  const std::vector<ImageF> vs = {FilledImage(20, 16, 0), FilledImage(20, 16, 1),
                                  FilledImage(20, 16, 0.25f)};
  // Four frames for three flows, the fewest the projecting driver accepts for the whole list.
  std::vector<ImageB> frames;
  for (int i = 0; i < 4; ++i) frames.push_back(RandomTexture(20, 16, 3, i + 1));

  struct Case {
    const char* what;
    bool project;
    int first, end;
    std::vector<double> u, v;  // expected constant values of the entries
  };
  const Case cases[] = {
      {"whole list", false, -1, -1, {1, 3, 2.5}, {0, 1, 1.25}},
      {"end -1 alone", false, 0, -1, {1, 3, 2.5}, {0, 1, 1.25}},
      {"two of three", false, 0, 2, {1, 3}, {0, 1}},
      {"single flow copied", false, 0, 1, {1}, {0}},
      {"projected, whole list", true, -1, -1, {1, 3, 2.5}, {0, 1, 1.25}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // out_u starts with one 3 x 3 entry, so the test can see it replaced on success and kept on
    // refusal.
    std::vector<ImageF> out_u = {FilledImage(3, 3, 9)}, out_v;
    testing::internal::CaptureStdout();
    const bool done = c.project
                          ? ForwardProjectFlowLists(frames, us, vs, out_u, out_v, c.first, c.end)
                          : ForwardWarpFlowLists(us, vs, out_u, out_v, c.first, c.end);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(done);
    // Only the colour-weighted composition prints a line containing "count: ", so its presence
    // shows which step ran.
    EXPECT_EQ(out.find("count: ") != std::string::npos, c.project);
    ASSERT_EQ(out_u.size(), c.u.size());
    ASSERT_EQ(out_v.size(), c.v.size());
    for (std::size_t i = 0; i < c.u.size(); ++i) {
      ExpectConstant(out_u[i], c.u[i]);
      ExpectConstant(out_v[i], c.v[i]);
    }
    // Entry 0 is a copy: changing it leaves the input alone.
    out_u[0].Mat().setTo(5.0f);
    EXPECT_EQ(Max(us[0]), 1.0);
  }

  struct Refusal {
    bool project;
    std::vector<ImageF> us;
    int first, end;
    std::size_t frames;
    std::string err;
  };
  // In order: no flows, first index 1, end past the three flows, end not above the first, a flow
  // of height 15, and three frames for three flows.
  const std::vector<Refusal> refusals = {
      {false, {}, -1, -1, 0, "ForwardWarpFlowLists: the input u list holds no flow\n"},
      {false, us, 1, 3, 0, "ForwardWarpFlowLists: the first index must be 0 (or -1)\n"},
      {false, us, 0, 4, 0,
       "ForwardWarpFlowLists: the end index 4 must lie above the first and within both input "
       "lists\n"},
      {false, us, 0, 0, 0,
       "ForwardWarpFlowLists: the end index 0 must lie above the first and within both input "
       "lists\n"},
      {false,
       {us[0], FilledImage(20, 15, 0)},
       0,
       2,
       0,
       "ForwardWarpFlowLists: flow 1 is not of the first flow's size\n"},
      {true, us, -1, -1, 3, "ForwardProjectFlowLists: 3 flows need 4 frames, not 3\n"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.err);
    std::vector<ImageF> out_u = {FilledImage(3, 3, 9)}, out_v;
    // Takes the first r.frames frames; the warping cases pass none, since that driver reads no
    // frames.
    std::vector<ImageB> some(frames.begin(), frames.begin() + r.frames);
    testing::internal::CaptureStderr();
    const bool done = r.project
                          ? ForwardProjectFlowLists(some, r.us, vs, out_u, out_v, r.first, r.end)
                          : ForwardWarpFlowLists(r.us, vs, out_u, out_v, r.first, r.end);
    EXPECT_FALSE(done);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), r.err);
    // The out list is untouched: it still holds its single 3 x 3 entry.
    ASSERT_EQ(out_u.size(), 1u);
    EXPECT_EQ(out_u[0].Width(), 3);
  }
}
