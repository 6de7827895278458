#include "estimator/level_state.h"

#include <opencv2/imgproc.hpp>

#include "variational/occlusion.h"

namespace {
// Side of the box mean that smooths the out-of-frame mask.
constexpr int kOutOfFrameBlurSide = 9;
// Data weights are divided by this where targets leave the level.
constexpr float kOutOfFrameDivisor = 100;
constexpr float kStructureScale = 0.25f;
}  // namespace

void ResizeFlowInto(const ImageF& src_u, const ImageF& src_v, ImageF& u, ImageF& v) {
  cv::resize(src_u.Mat(), u.Mat(), u.Mat().size(), 0, 0, cv::INTER_LINEAR);
  cv::resize(src_v.Mat(), v.Mat(), v.Mat().size(), 0, 0, cv::INTER_LINEAR);
  u.Mat().convertTo(u.Mat(), -1, static_cast<double>(u.Width()) / src_u.Width(), 0);
  v.Mat().convertTo(v.Mat(), -1, static_cast<double>(v.Height()) / src_v.Height(), 0);
}

void LevelState::AllocateMaps(int w, int h) {
  for (ImageF* map : {&data_weight, &gradient_weight, &smooth_weight, &fuse_weight, &out_of_frame,
                      &occlusion_mask, &restore_mask}) {
    *map = ImageF(w, h, 1);
  }
}

void LevelState::Weigh(const ImageF& u, const ImageF& v, const EstimatorWeights& weights,
                       bool with_fuse, bool scale_structure) {
  MarkOutOfImageTargets(u, v, out_of_frame);
  cv::blur(out_of_frame.Mat(), out_of_frame.Mat(),
           cv::Size(kOutOfFrameBlurSide, kOutOfFrameBlurSide), cv::Point(-1, -1),
           cv::BORDER_REPLICATE);
  const float data_out = weights.color / kOutOfFrameDivisor;
  const float grad_out = weights.grad / kOutOfFrameDivisor;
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
      const bool leaves = mask[x] > 0.5f;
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
