// Pieces of the fusion move shared by the move the program runs (fusion_move.cpp) and its
// variants (fusion_move_variants.cpp). Internal to the fusion folder: include it from nowhere else.
#pragma once

#include <algorithm>
#include <functional>

#include "foundation/image.h"

class FusionMoveWorkspace;

namespace fusion_internal {

// A weight that is either a per-pixel picture or one value for every pixel; read as
// Row(y)[x * Stride()] so both cases share one loop.
class WeightPlane {
 public:
  explicit WeightPlane(const ImageF& image) : image_(&image) {}
  explicit WeightPlane(float value) : value_(value) {}
  const float* Row(int y) const { return image_ != nullptr ? image_->Row(y) : &value_; }
  int Stride() const { return image_ != nullptr ? 1 : 0; }

 private:
  const ImageF* image_ = nullptr;
  float value_ = 0.0f;
};

// How the weight g of a pairwise term is formed from ws (and, with edge_aware == 1, frame1).
enum class PairWeighting {
  kOverNorm,     // g = ws / K, one weight for all eight directions
  kHalf,         // g = ws / 2, one weight for the four directions
  kDirectional,  // a = ws / 2 split over the four directions by the intensity differences
};

enum class PairCost {
  kRobust,        // phi_T(delta / d)
  kCappedLength,  // min(delta, 1e9), NaN kept
};

// What distinguishes one fusion move from another, apart from its cost maps.
struct MoveSettings {
  int neighbour_count;  // 8 or 4
  PairWeighting weighting;
  PairCost pair_cost;
  float threshold;        // of phi in the pair cost (kRobust)
  bool penalised_totals;  // T += D + ws * phi3(S) rather than D + ws * S
  bool print_totals;
  bool print_flag;
};

// Everything besides the flow that a move's colour and gradient maps read: the pictures (by their
// pixel data) and the switches.
struct MatchingInputs {
  static constexpr int kMaxPictures = 12;
  const void* pictures[kMaxPictures] = {};
  int switches[4] = {};

  bool operator==(const MatchingInputs& other) const {
    return std::equal(pictures, pictures + kMaxPictures, other.pictures) &&
           std::equal(switches, switches + 4, other.switches);
  }
};

// How a move prices a flow.
struct CostSource {
  // Fills the colour and gradient maps (zeroed, of the flow's size) for the flow (fu, fv). The
  // smoothness map is ComputeSmoothnessCostMap's in every move.
  std::function<void(const ImageF& fu, const ImageF& fv, ImageF& colour, ImageF& gradient)>
      matching;
  // The two maps at a pixel depend on the flow vector at that pixel only.
  bool per_pixel = true;
  MatchingInputs inputs;
};

constexpr MoveSettings kMainMove{
    8, PairWeighting::kOverNorm, PairCost::kRobust, 3.0f, true, false, false};

// Entry checks common to every move. Returns false after printing "<caller>: <reason>".
bool CheckMoveArguments(const char* caller, const ImageB& frame1, const ImageB& frame2,
                        const ImageF& u, const ImageF& v, const ImageF& pu, const ImageF& pv,
                        const ImageF* const* weights, int weight_count);

// The fusion move shared by every variant: cost maps, unary terms and totals, pairwise terms,
// QPBO with weak persistencies, labels with the fallback, in-place update. Arguments checked.
int RunFusionMove(const MoveSettings& settings, const ImageB& frame1, const ImageB& frame2,
                  ImageF& u, ImageF& v, const ImageF& pu, const ImageF& pv, const WeightPlane& wc,
                  const WeightPlane& wg, const WeightPlane& ws, int edge_aware,
                  const CostSource& costs, FusionMoveWorkspace* workspace);

inline bool IsEmptyFlow(const ImageF& u) { return u.Width() == 0 || u.Height() == 0; }

// Pixel data of a picture, for MatchingInputs (null for an empty handle).
template <typename T>
const void* DataOf(const Image<T>& image) {
  return image.Empty() ? nullptr : image.Mat().data;
}

}  // namespace fusion_internal
