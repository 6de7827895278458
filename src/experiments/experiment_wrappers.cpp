/*
 * Wraps caller-supplied flow estimators for experiments on frames and flows held in memory.
 * EstimateUpscaled and EstimateAtSize share one path: each builds a ResizePlan lambda that picks
 * the work size and the vector factors. EstimateResized then checks the frames, the outputs and
 * every derived size, runs the baseline through CallBaseline, and resizes and scales the flow into
 * the outputs. RepeatRefineAndScore and EstimateWithDataTermSelection drive a fixed-point
 * estimator with constant or per-pixel weight images. The two list drivers give ChainFlowLists a
 * composition step; it checks the indices and sizes, copies flow 0, then builds each later entry
 * from the one before.
 */
#include "experiments/experiment_wrappers.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <opencv2/imgproc.hpp>
#include <string>

#include "experiments/harness_conventions.h"
#include "foundation/debug_display.h"
#include "foundation/error_measures.h"
#include "foundation/frame_sides.h"
#include "foundation/memory_budget.h"
#include "foundation/refusal.h"
#include "foundation/warping.h"
#include "fusion/flow_energies.h"

namespace {

// Empty images never match, so a requested size of 0 x 0 can't make an empty image pass.
bool SameSize(const ImageF& image, int w, int h) {
  return !image.Empty() && image.Width() == w && image.Height() == h;
}

// Frame 2 must match frame 1 in width, height and channels; the later code then reads only frame
// 1's size and channel count.
bool CheckFrames(const char* caller, const ImageB& img1, const ImageB& img2) {
  if (img1.Empty() || img2.Empty() || img1.Width() != img2.Width() ||
      img1.Height() != img2.Height() || img1.Channels() != img2.Channels()) {
    return Refuse(caller, "the frames must be two pictures of one size and channel count");
  }
  return true;
}

// The caller's values of a baseline call.
struct BaselineValues {
  float ratio;
  double wt_color, wt_grad, wt_smooth;
  double eps_data, eps_grad, eps_smooth;
  float passed_on;
  // These fields are forwarded unchanged. The three trailing constants are not stored here;
  // CallBaseline appends them.
  int ani, ignored, pass;
};

void CallBaseline(const BaselineEstimator& estimate, const ImageB& img1, const ImageB& img2,
                  ImageF& u, ImageF& v, const BaselineValues& b) {
  // Appends 0, -1 and 0 after the caller's values, so neither resizing wrapper lets its caller
  // vary them.
  estimate(img1, img2, u, v, b.ratio, b.wt_color, b.wt_grad, b.wt_smooth, b.eps_data, b.eps_grad,
           b.eps_smooth, b.passed_on, b.ani, b.ignored, b.pass, 0, -1, 0);
}

// Whole seconds of calendar time since `start`.
int ElapsedSeconds(std::time_t start) { return static_cast<int>(std::time(nullptr) - start); }

// out = flow resized into out's own size (bicubic), times `factor`.
void ResizeScaled(const ImageF& flow, ImageF& out, float factor) {
  // The destination size comes from out itself, so out must already have the wanted size. Resizing
  // does not change vector lengths, which is why the values are then scaled.
  cv::resize(flow.Mat(), out.Mat(), out.Mat().size(), 0, 0, cv::INTER_CUBIC);
  // Type -1 keeps the float type and multiplies in place. For example, a flow of 4 shrunk from 200
  // to 100 wide with factor 0.5 becomes 2.
  out.Mat().convertTo(out.Mat(), -1, factor);
}

// out_u defines the wanted output size, and out_v must equal it. The plan divides by this size, so
// it must not be empty.
bool CheckOutputs(const char* caller, const ImageF& out_u, const ImageF& out_v) {
  if (out_u.Empty() || !SameSize(out_v, out_u.Width(), out_u.Height())) {
    return Refuse(caller, "the output u must be a picture and the output v of its size");
  }
  return true;
}

// The two resizing wrappers: estimate at work_w x work_h (the frames enlarged to it when
// `enlarge`, with the timing lines), then the flow resized into the outputs and scaled by
// (factor_x, factor_y).
struct ResizedEstimate {
  // When true, the frames are bicubically enlarged to the work size and timed. When false, the
  // frames go in unchanged, so the plan must set the work size to the frame size.
  bool enlarge;
  int work_w, work_h;
  // Multipliers for u and v after resizing, each the reciprocal of the work size over the target
  // size along its axis.
  float factor_x, factor_y;
};

// Where a wrapper estimates, from the frames' and the outputs' sizes; false (after its message)
// refuses.
using ResizePlan = std::function<bool(int w, int h, int out_w, int out_h, ResizedEstimate* how)>;

// Order: argument checks, then the plan, then size and memory checks, then the estimate into local
// work images. The outputs are written only once the estimator has returned a non-empty flow.
bool EstimateResized(const char* caller, const ResizePlan& plan, const ImageB& img1,
                     const ImageB& img2, ImageF& out_u, ImageF& out_v, const BaselineValues& values,
                     const BaselineEstimator& estimate) {
  // Filled only by plan, and read only when plan returned true.
  ResizedEstimate how;
  if (!CheckFrames(caller, img1, img2) || !CheckOutputs(caller, out_u, out_v) ||
      !plan(img1.Width(), img1.Height(), out_u.Width(), out_u.Height(), &how)) {
    return false;
  }
  // Every size derived from the arguments is checked before any work: the estimator refuses work
  // frames under 3 x 3 (its untouched zero flow would pass for a result), an enlargement must
  // fit the memory as the frames must, and the flow resized into the outputs beside it.
  if (!CheckFrameSides(how.work_w, how.work_h, "the estimate's size", caller) ||
      !CheckEstimateMemory(how.work_w, how.work_h, caller) ||
      !CheckFlowOutputMemory(out_u.Width(), out_u.Height(), how.work_w, how.work_h, caller)) {
    return false;
  }
  // Allocated at the work size in advance. The estimator may replace them, so emptiness is checked
  // again after the call.
  ImageF work_u(how.work_w, how.work_h), work_v(how.work_w, how.work_h);
  if (how.enlarge) {
    // Both enlargements use frame 1's channel count, which CheckFrames has already matched against
    // frame 2.
    ImageB big1(how.work_w, how.work_h, img1.Channels());
    ImageB big2(how.work_w, how.work_h, img1.Channels());
    // std::time has whole-second resolution, so a step shorter than a second usually prints 0.
    std::time_t start = std::time(nullptr);
    cv::resize(img1.Mat(), big1.Mat(), big1.Mat().size(), 0, 0, cv::INTER_CUBIC);
    cv::resize(img2.Mat(), big2.Mat(), big2.Mat().size(), 0, 0, cv::INTER_CUBIC);
    std::printf("-----up--- %d\n", ElapsedSeconds(start));
    start = std::time(nullptr);
    CallBaseline(estimate, big1, big2, work_u, work_v, values);
    std::printf("-------- %d\n", ElapsedSeconds(start));
  } else {
    CallBaseline(estimate, img1, img2, work_u, work_v, values);
  }
  if (work_u.Empty() || work_v.Empty()) return Refuse(caller, "the estimator gave no flow");
  // u is a horizontal displacement and v a vertical one, so each takes the factor of its own axis.
  ResizeScaled(work_u, out_u, how.factor_x);
  ResizeScaled(work_v, out_v, how.factor_y);
  return true;
}

// Chains the pair flows of [0, end) into out lists; `compose` makes entry i from entry i - 1 and
// flow i. `check_more` tests what a driver needs beyond the lists, for the entry count n.
using ComposeStep = std::function<void(int i, const ImageF& u, const ImageF& v, const ImageF& su,
                                       const ImageF& sv, ImageF& out_u, ImageF& out_v)>;

// Every check runs before the out lists are cleared, so a refused call leaves the caller's lists
// as they were. Because first must be 0, the entry count n equals end.
bool ChainFlowLists(const char* caller, const std::vector<ImageF>& in_u,
                    const std::vector<ImageF>& in_v, std::vector<ImageF>& out_u,
                    std::vector<ImageF>& out_v, int first, int end,
                    const std::function<bool(int n, int w, int h)>& check_more,
                    const ComposeStep& compose) {
  if (in_u.empty() || in_u[0].Empty()) return Refuse(caller, "the input u list holds no flow");
  // -1 for either index means the whole u list: ChainedEntryCount returns in_u.size(), so 3 flows
  // give end 3. in_v's length is still checked below.
  if (first == -1 || end == -1) {
    end = ChainedEntryCount(static_cast<int>(in_u.size()), first, end);
    first = 0;
  }
  if (first != 0) return Refuse(caller, "the first index must be 0 (or -1)");
  // end equal to first would make zero entries, and out_u[0] below would not exist.
  if (end <= first || end > static_cast<int>(in_u.size()) || end > static_cast<int>(in_v.size())) {
    return Refuse(caller, "the end index " + std::to_string(end) +
                              " must lie above the first and within both input lists");
  }
  // Only flows in [0, end) must share flow 0's size; flows past end are never examined.
  const int w = in_u[0].Width(), h = in_u[0].Height();
  for (int i = 0; i < end; ++i) {
    if (!SameSize(in_u[i], w, h) || !SameSize(in_v[i], w, h)) {
      return Refuse(caller, "flow " + std::to_string(i) + " is not of the first flow's size");
    }
  }
  // This is tested after the size loop, so a size mismatch is reported before a too-small size.
  if (w < 2 || h < 2) return Refuse(caller, "the flows must be at least 2 x 2");
  const int n = end - first;
  // The extra check sees the entry count and flow size before any output changes. Passing a null
  // function skips it.
  if (check_more && !check_more(n, w, h)) return false;

  out_u.clear();
  out_v.clear();
  for (int i = 0; i < n; ++i) {
    out_u.emplace_back(w, h);
    out_v.emplace_back(w, h);
  }
  // Clone gives entry 0 its own pixels, so later changes to it leave in_u[0] untouched.
  out_u[0] = in_u[0].Clone();
  out_v[0] = in_v[0].Clone();
  for (int i = 1; i < n; ++i) {
    // Entry i depends on entry i - 1, so the loop must run upward. For example, with constant
    // flows (1, 0) and (2, 1), entry 1 comes out as (3, 1).
    compose(i, out_u[i - 1], out_v[i - 1], in_u[i], in_v[i], out_u[i], out_v[i]);
  }
  return true;
}

}  // namespace

// Follows ChainFlowLists' index rules without printing. For 3 flows: (0, 2) gives 2, (1, 3) gives
// 0, (0, 4) gives 0, and (0, -1) gives 3.
int ChainedEntryCount(int flows, int first, int end) {
  if (first == -1 || end == -1) return flows;
  return first == 0 && end > 0 && end <= flows ? end : 0;
}

bool EstimateUpscaled(const ImageB& img1, const ImageB& img2, ImageF& out_u, ImageF& out_v,
                      float scale, float ratio, double wt_color, double wt_grad, double wt_smooth,
                      double eps_data, double eps_grad, double eps_smooth, float passed_on, int ani,
                      int ignored, int pass, const BaselineEstimator& estimate) {
  // The plan captures scale and ignores the output size, which only sets where the flow is resized
  // to.
  const ResizePlan enlarged = [scale](int w, int h, int, int, ResizedEstimate* how) {
    // Sizes in single precision, truncated: 75 x 2.0 + 0.5 = 150.5 gives 150.
    const float big_w = static_cast<float>(w) * scale + 0.5f;
    const float big_h = static_cast<float>(h) * scale + 0.5f;
    // Written as a negated conjunction, so NaN is refused too, because every comparison with NaN
    // is false. Scale 0 gives 0.5 a side and is refused.
    if (!(big_w >= 1.0f && big_h >= 1.0f && big_w < 65536.0f && big_h < 65536.0f)) {
      return Refuse("EstimateUpscaled",
                    "the scale must give an enlargement of 1 to 65535 pixels a side");
    }
    // For positive sizes, adding 0.5 and then truncating rounds to the nearest integer.
    const int W = static_cast<int>(big_w), H = static_cast<int>(big_h);
    // The factors come from the integer work size, not from scale. For 101 x 1.5, W is 152, sx is
    // 152 / 101 ≈ 1.505, and u is multiplied by about 0.664 rather than by 1 / 1.5.
    const float sx = static_cast<float>(W) / static_cast<float>(w);
    const float sy = static_cast<float>(H) / static_cast<float>(h);
    *how = {true, W, H, 1.0f / sx, 1.0f / sy};
    return true;
  };
  const BaselineValues values{ratio,      wt_color,  wt_grad, wt_smooth, eps_data, eps_grad,
                              eps_smooth, passed_on, ani,     ignored,   pass};
  return EstimateResized("EstimateUpscaled", enlarged, img1, img2, out_u, out_v, values, estimate);
}

bool EstimateAtSize(const ImageB& img1, const ImageB& img2, ImageF& out_u, ImageF& out_v,
                    float /*scale*/, float ratio, double wt_color, double wt_grad, double wt_smooth,
                    double eps_data, double eps_grad, double eps_smooth, float passed_on, int ani,
                    int ignored, int pass, const BaselineEstimator& estimate) {
  // The work size is the frame size, and the factors are output size over frame size. For 64 x 48
  // frames into 32 x 24 outputs both factors are 0.5, so an answer of (4, -6) becomes (2, -3).
  const ResizePlan at_frame_size = [](int w, int h, int out_w, int out_h, ResizedEstimate* how) {
    // out_w and out_h are nonzero here, because CheckOutputs runs before the plan.
    const float sx = static_cast<float>(w) / static_cast<float>(out_w);
    const float sy = static_cast<float>(h) / static_cast<float>(out_h);
    *how = {false, w, h, 1.0f / sx, 1.0f / sy};
    return true;
  };
  const BaselineValues values{ratio,      wt_color,  wt_grad, wt_smooth, eps_data, eps_grad,
                              eps_smooth, passed_on, ani,     ignored,   pass};
  return EstimateResized("EstimateAtSize", at_frame_size, img1, img2, out_u, out_v, values,
                         estimate);
}

bool RepeatRefineAndScore(const ImageB& img1, const ImageB& img2, ImageF& u, ImageF& v,
                          float /*unused1*/, float /*unused2*/, const ImageF& gt_u,
                          const ImageF& gt_v, const FixedPointEstimator& estimate) {
  constexpr char kCaller[] = "RepeatRefineAndScore";
  if (!CheckFrames(kCaller, img1, img2)) return false;
  const int w = img1.Width(), h = img1.Height();
  if (!SameSize(u, w, h) || !SameSize(v, w, h) || !SameSize(gt_u, w, h) || !SameSize(gt_v, w, h)) {
    return Refuse(kCaller, "the flow and the ground truth must be of the frames' size");
  }
  // The constant weight images are built once and reused by all ten calls.
  const ImageF data = FilledImage(w, h, 1.0f);
  const ImageF gradient = FilledImage(w, h, 0.0f);
  const ImageF smoothness = FilledImage(w, h, 10.0f);
  ImageF error_map(w, h);
  // Each call starts from the u, v the previous call left, so the flow is refined in place ten
  // times.
  for (int i = 0; i < 10; ++i) {
    estimate(img1, img2, u, v, 1.7f, data, gradient, smoothness, 0.1, 0.1, 0.01, 0.0f, 0, 0, 1, 0,
             0);
    // The size is checked again each pass because the estimator can replace u and v. On refusal, u
    // and v keep what that pass wrote.
    if (!SameSize(u, w, h) || !SameSize(v, w, h)) {
      return Refuse(kCaller, "the estimator gave a flow of another size than the frames");
    }
    ShowColorCodedFlow(u, v, -1.0f);
    (void)AverageAngularError(u, v, gt_u, gt_v, error_map);
  }
  return true;
}

bool EstimateWithDataTermSelection(const ImageB& img1, const ImageB& img2, ImageF& out_u,
                                   ImageF& out_v, const BaselineEstimator& baseline,
                                   const FixedPointEstimator& fixed_point) {
  constexpr char kCaller[] = "EstimateWithDataTermSelection";
  if (!CheckFrames(kCaller, img1, img2)) return false;
  const int w = img1.Width(), h = img1.Height();
  ImageF u_i(w, h), v_i(w, h), u_g(w, h), v_g(w, h);
  // The two baseline calls differ only in the second and third reals: (1, 0) for the colour
  // estimate and (0, 1) for the gradient estimate.
  baseline(img1, img2, u_i, v_i, 1.7f, 1.0, 0.0, 10.0, 0.1, 0.1, 0.01, 0.0f, 0, 0, 1, 0, -1, 0);
  baseline(img1, img2, u_g, v_g, 1.7f, 0.0, 1.0, 10.0, 0.1, 0.1, 0.01, 0.0f, 0, 0, 1, 0, -1, 0);
  if (!SameSize(u_i, w, h) || !SameSize(v_i, w, h) || !SameSize(u_g, w, h) ||
      !SameSize(v_g, w, h)) {
    return Refuse(kCaller, "an estimate is not of the frames' size");
  }

  // L, M: data and gradient maps of the colour estimate; O: gradient map of the gradient one.
  ImageF l_map(w, h), m_map(w, h), n_map(w, h), o_map(w, h);
  double data = 0.0, gradient = 0.0, tv = 0.0;
  EvaluateFlowEnergyTerms(data, gradient, tv, img1, img2, u_i, v_i, l_map, m_map);
  EvaluateFlowEnergyTerms(data, gradient, tv, img1, img2, u_g, v_g, n_map, o_map);
  // Converted to double before multiplying, so w * h cannot overflow int.
  const double pixels = static_cast<double>(w) * h;
  // Channel 0 of cv::sum, divided by the pixel count, gives the mean of the single-channel map.
  const double mean_l = cv::sum(l_map.Mat())[0] / pixels;
  const double mean_m = cv::sum(m_map.Mat())[0] / pixels;

  ImageF colour(w, h), grad(w, h), smooth(w, h);
  for (int y = 0; y < h; ++y) {
    const float* ui = u_i.Row(y);
    const float* vi = v_i.Row(y);
    const float* ug = u_g.Row(y);
    const float* vg = v_g.Row(y);
    const float* l = l_map.Row(y);
    const float* o = o_map.Row(y);
    float* c_row = colour.Row(y);
    float* g_row = grad.Row(y);
    float* s_row = smooth.Row(y);
    for (int x = 0; x < w; ++x) {
      const float du = ui[x] - ug[x], dv = vi[x] - vg[x];
      // Agreement is judged by the Euclidean length of the difference. A difference of (2, 1)
      // gives about 2.24 and counts as differing; (0.05, 0.05) gives about 0.07 and counts as
      // agreeing.
      const bool differ = std::sqrt(du * du + dv * dv) >= 0.1f;
      float s = 0.5f;
      if (differ) {
        // A and B are relative deviations from mean L and mean M. The 0.001 keeps a zero mean from
        // dividing by zero.
        const double a = (l[x] - mean_l) / (mean_l + 0.001);
        const double b = (o[x] - mean_m) / (mean_m + 0.001);
        // Ties go to the colour term: A equal to B gives s = 1. For example, A = 0.2 and B = -0.3
        // give s = 0, so the gradient term takes the whole weight.
        s = b < a ? 0.0f : 1.0f;
      }
      c_row[x] = s;
      g_row[x] = 1.0f - s;
      // This equals 10 for every s.
      s_row[x] = (1.0f - s) * 10.0f + s * 10.0f;
    }
  }
  fixed_point(img1, img2, out_u, out_v, 1.7f, colour, grad, smooth, 0.1, 0.1, 0.01, 0.0f, 0, 0, 1,
              0, 0);
  return true;
}

bool ForwardWarpFlowLists(const std::vector<ImageF>& in_u, const std::vector<ImageF>& in_v,
                          std::vector<ImageF>& out_u, std::vector<ImageF>& out_v, int first,
                          int end) {
  return ChainFlowLists(
      "ForwardWarpFlowLists", in_u, in_v, out_u, out_v, first, end, nullptr,
      [](int, const ImageF& u, const ImageF& v, const ImageF& su, const ImageF& sv, ImageF& ou,
         ImageF& ov) { ComposeFlows(u, v, su, sv, ou, ov); });
}

bool ForwardProjectFlowLists(std::vector<ImageB> frames, const std::vector<ImageF>& in_u,
                             const std::vector<ImageF>& in_v, std::vector<ImageF>& out_u,
                             std::vector<ImageF>& out_v, int first, int end) {
  static constexpr char kCaller[] = "ForwardProjectFlowLists";
  const auto check_frames = [&frames](int n, int w, int h) {
    if (n < 2) return true;  // no composition reads a frame
    // Entry i reads frames[0] and frames[i + 1], with i up to n - 1, so n entries need frames 0 to
    // n. Three flows therefore need four frames.
    if (static_cast<int>(frames.size()) < n + 1) {
      return Refuse(kCaller, std::to_string(n) + " flows need " + std::to_string(n + 1) +
                                 " frames, not " + std::to_string(frames.size()));
    }
    for (int i = 0; i <= n; ++i) {
      if (frames[i].Empty() || frames[i].Width() != w || frames[i].Height() != h ||
          frames[i].Channels() != frames[0].Channels()) {
        return Refuse(kCaller, "frame " + std::to_string(i) +
                                   " is not of the flows' size and the first frame's channels");
      }
    }
    return true;
  };
  return ChainFlowLists(kCaller, in_u, in_v, out_u, out_v, first, end, check_frames,
                        [&frames](int i, const ImageF& u, const ImageF& v, const ImageF& su,
                                  const ImageF& sv, ImageF& ou, ImageF& ov) {
                          // Entry i maps frame 0 to frame i + 1, so those two frames go with it.
                          ComposeFlowsColorWeighted(frames[0], frames[i + 1], u, v, su, sv, ou, ov);
                        });
}
