#include "estimator/level_state.h"

#include <opencv2/imgproc.hpp>

#include "foundation/flow_filters.h"
#include "variational/occlusion.h"
#include "variational/warping_iterations.h"

namespace {
// Side of the box mean that smooths the out-of-frame mask.
constexpr int kOutOfFrameBlurSide = 9;
constexpr float kStructureScale = 0.25f;
}  // namespace

void LevelState::AllocateMaps(int w, int h) {
  for (ImageF* map : {&data_weight, &gradient_weight, &smooth_weight, &fuse_weight, &out_of_frame,
                      &occlusion_mask, &restore_mask}) {
    *map = ImageF(w, h, 1);
  }
}

void LevelState::MarkOutOfFrame(const ImageF& u, const ImageF& v) {
  MarkOutOfImageTargets(u, v, out_of_frame);
  cv::blur(out_of_frame.Mat(), out_of_frame.Mat(),
           cv::Size(kOutOfFrameBlurSide, kOutOfFrameBlurSide), cv::Point(-1, -1),
           cv::BORDER_REPLICATE);
}

void LevelState::Weigh(const ImageF& u, const ImageF& v, const EstimatorWeights& weights,
                       bool with_fuse, bool scale_structure) {
  MarkOutOfFrame(u, v);
  const float data_out = weights.color / weighting.divisor;
  const float grad_out = weights.grad / weighting.divisor;
  for (int y = 0; y < u.Height(); ++y) {
    const float* mask = out_of_frame.Row(y);
    float* data = data_weight.Row(y);
    float* grad = gradient_weight.Row(y);
    float* smooth = smooth_weight.Row(y);
    float* fuse = fuse_weight.Row(y);
    float* ixx = scale_structure ? record.Slot[kSlotStructXX].Row(y) : nullptr;
    float* iyy = scale_structure ? record.Slot[kSlotStructYY].Row(y) : nullptr;
    float* ixy = scale_structure ? record.Slot[kSlotStructXY].Row(y) : nullptr;
    for (int x = 0; x < u.Width(); ++x) {
      const bool leaves = mask[x] > weighting.mask_threshold;
      data[x] = leaves ? data_out : weights.color;
      grad[x] = leaves ? grad_out : weights.grad;
      smooth[x] = weights.smooth;
      if (with_fuse) fuse[x] = weights.fuse;
      if (scale_structure && leaves) {
        ixx[x] *= kStructureScale;
        iyy[x] *= kStructureScale;
        ixy[x] *= kStructureScale;
      }
    }
  }
}

bool RunWarpingPasses(LevelState& level, const SolverParams& params, ImageF& u, ImageF& v,
                      const EstimatorWeights& weights, const WarpingPassOptions& options) {
  for (int pass = 0; pass < options.count; ++pass) {
    if (options.reweigh) level.Weigh(u, v, weights, /*with_fuse=*/false, /*scale_structure=*/false);
    if (!RunWarpingIterations(params, level.record, level.derivs, u, v, level.data_weight,
                              level.gradient_weight, level.smooth_weight, 1, 0, 0)) {
      return false;
    }
    if (options.handle_occlusions) {
      HandleOcclusions(level.frame1, level.frame2, u, v, static_cast<int>(options.occlusion));
    }
    if (options.median >= 3) {
      MedianFilter(u, u, options.median);
      MedianFilter(v, v, options.median);
    }
  }
  return true;
}
