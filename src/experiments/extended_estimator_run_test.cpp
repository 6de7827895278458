// The extended-estimator run on the synthetic dataset with a stand-in estimator.
#include "experiments/extended_estimator_run.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "experiments/synthetic_dataset.h"
#include "foundation/flow_file.h"

namespace {

constexpr char kReport[] = "[reports_discrete]reports_error.txt";

// The scalar values of one call, in order, and the weight images' values.
struct Call {
  std::vector<double> values;
  std::vector<float> weights;
};

}  // namespace

// Every pair of every sequence: the estimator's values, the refined flow near the found shift,
// the files (names exact) and the report without score lines; a sequence without ground truth
// gets the same files, a single frame only the report.
TEST(ExtendedEstimatorRunTest, FlowsPicturesWarpsAndReport) {
  SyntheticDataset data({{"a"}, {"b", 2, 1, 1}, {"c", -1, 2, 3, -1, "", false}});
  ASSERT_TRUE(data.Created());
  std::vector<Call> calls;
  const FixedPointFusionEstimator stand_in =
      [&calls](const ImageB& img1, const ImageB& img2, ImageF& u, ImageF& v, float ratio,
               const ImageF& dw, const ImageF& gw, const ImageF& sw, const ImageF& fw, double e1,
               double e2, double e3, float solver_f, int ani, int solver_i, int count, int mode,
               int use_input, int umin, int umax, int vmin, int vmax, int out_flag) {
        EXPECT_EQ(u.Width(), img1.Width());
        EXPECT_EQ(dw.Width(), img1.Width());
        calls.push_back({{ratio, e1, e2, e3, solver_f, double(ani), double(solver_i), double(count),
                          double(mode), double(use_input), double(umin), double(umax), double(vmin),
                          double(vmax), double(out_flag)},
                         {dw.PixelAt(5, 7), gw.PixelAt(5, 7), sw.PixelAt(5, 7), fw.PixelAt(5, 7)}});
        const FlowField flow = EstimateWholePixelShift(img1, img2);
        u = flow.U;
        v = flow.V;
      };
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const bool done = RunExtendedEstimatorOnDataset(data.ImageRoot(), data.GtRoot(), stand_in);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(done);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind(data.ImageRoot() + "\n3\n", 0), 0u);
  // Three refinement passes of 50 sweeps per pair, each sweep printing a dot.
  const std::string pass = std::string(50, '.') + "\n";
  int passes = 0;
  for (std::size_t at = out.find(pass); at != std::string::npos; at = out.find(pass, at + 1)) {
    ++passes;
  }
  EXPECT_EQ(passes, 3 * 4);

  ASSERT_EQ(calls.size(), 4u);
  for (const Call& call : calls) {
    EXPECT_EQ(call.values,
              (std::vector<double>{1.7f, 0.1, 0.1, 0.01, 0, 1, 0, 3, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(call.weights, (std::vector<float>{0.5f, 0.35355338f, 12.0f, 2.0f}));
  }

  const auto report = [&](const char* name) {
    return std::regex_replace(ReadTextFile(data.SequenceFolder(name) + "/" + kReport),
                              std::regex("Running Time:[0-9]+s\\."), "Running Time:Ns.");
  };
  EXPECT_EQ(report("a"), "Image a\n\n\nRunning Time:Ns.\n");
  EXPECT_EQ(report("b"), "Image b\nRunning Time:Ns.\n");
  EXPECT_EQ(report("c"), "Image c\n\n\nRunning Time:Ns.\n");
  const std::set<std::string> written = {"frame0.png",
                                         "frame1.png",
                                         "frame2.png",
                                         kReport,
                                         "[Zenthar_Simple]flow_frm0.flo",
                                         "[Zenthar_Simple]flow_frm0.ppm",
                                         "[Zenthar_Simple]flow_frm1.flo",
                                         "[Zenthar_Simple]flow_frm1.ppm",
                                         "warp_0.ppm",
                                         "warp_1.ppm"};
  EXPECT_EQ(FileNames(data.SequenceFolder("a")), written);
  EXPECT_EQ(FileNames(data.SequenceFolder("c")), written);
  EXPECT_EQ(FileNames(data.SequenceFolder("b")), (std::set<std::string>{"frame0.png", kReport}));

  // The refinement keeps the exact shift found by the stand-in: small endpoint errors inside,
  // and frame 2 pulled back onto frame 1.
  for (const auto& [name, du, dv] : {std::tuple{"a", 2.0, 1.0}, std::tuple{"c", -1.0, 2.0}}) {
    SCOPED_TRACE(name);
    const std::string folder = data.SequenceFolder(name);
    ImageF u, v;
    ASSERT_EQ(ReadFlowFileUV(u, v, folder + "/[Zenthar_Simple]flow_frm1.flo"), 0);
    const cv::Rect inside(8, 8, kSyntheticWidth - 16, kSyntheticHeight - 16);
    cv::Mat eu = u.Mat()(inside) - du, ev = v.Mat()(inside) - dv;
    cv::Mat epe;
    cv::magnitude(eu, ev, epe);
    EXPECT_LT(cv::mean(epe)[0], 0.1);
    const ImageB warped(folder + "/warp_1.ppm", kColor);
    const ImageB frame1(folder + "/frame1.png", kColor);
    ASSERT_EQ(warped.Width(), kSyntheticWidth);
    EXPECT_LT(cv::norm(warped.Mat()(inside), frame1.Mat()(inside), cv::NORM_L1) / inside.area(),
              6.0);
  }
}
