#include "estimator/stored_candidate_estimators.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <opencv2/imgproc.hpp>
#include <system_error>
#include <vector>

#include "estimator/coarse_to_fine.h"
#include "foundation/flow_file.h"
#include "foundation/flow_filters.h"
#include "foundation/flow_outputs.h"
#include "foundation/sampling.h"
#include "fusion/feature_match_flow.h"
#include "fusion/fusion_sweeps.h"
#include "fusion/translation_candidates.h"
#include "variational/level_setup.h"
#include "variational/occlusion.h"
#include "variational/warping_iterations.h"

namespace {

constexpr char kFixedPointFusionName[] = "EstimateFlowFixedPointFusion";
constexpr char kStoredName[] = "EstimateFlowWithStoredCandidates";
constexpr char kTracedName[] = "EstimateFlowWithStoredCandidatesTraced";
constexpr char kFilteredName[] = "EstimateFlowPatchMatchFiltered";

// The default half-width of the candidate window, in full-size pixels.
constexpr float kDefaultWindow = 50.0f;
// Sparse match pictures hold this value where there is no match; it is also the marker that puts
// the zero translation first in the candidate list.
constexpr float kNoMatch = 0.0f;
constexpr int kFusionSweeps = 2;
// Flow files of this system carry no maximum motion and use the HSL colour picture.
constexpr float kNoMaxMotion = -1.0f;
constexpr int kHslColours = 0;

// --- Input checks -----------------------------------------------------------------------------

bool CheckPicture(const ImageF& image, const char* caller, const char* what) {
  if (image.Empty() || image.Width() < 1 || image.Height() < 1 || image.Depth() != CV_32F ||
      image.Channels() != 1) {
    std::cerr << caller << ": " << what << " must be a non-empty one-channel float picture"
              << std::endl;
    return false;
  }
  return true;
}

bool CheckTerms(const FixedPointTerms& terms, const char* caller) {
  return CheckPicture(terms.data_weight, caller, "the data weight") &&
         CheckPicture(terms.gradient_weight, caller, "the gradient weight") &&
         CheckPicture(terms.smooth_weight, caller, "the smoothness weight");
}

// --- Level maps -------------------------------------------------------------------------------

// `image` at w x h: shared when it has that size, else area-resized into a new picture (the
// caller's picture is never changed).
ImageF AtLevelSize(const ImageF& image, int w, int h) {
  if (image.Width() == w && image.Height() == h) return image;
  ImageF out(w, h, 1);
  cv::resize(image.Mat(), out.Mat(), out.Mat().size(), 0, 0, cv::INTER_AREA);
  return out;
}

// A weight image at w x h: shared when it has that size, else its area means in a new picture.
ImageF WeightAtLevelSize(const ImageF& weight, int w, int h) {
  if (weight.Width() == w && weight.Height() == h) return weight;
  return ResizeWeightImage(weight, w, h);
}

FixedPointTerms TermsAtLevel(const FixedPointTerms& terms, int w, int h) {
  FixedPointTerms level = terms;
  level.data_weight = WeightAtLevelSize(terms.data_weight, w, h);
  level.gradient_weight = WeightAtLevelSize(terms.gradient_weight, w, h);
  level.smooth_weight = WeightAtLevelSize(terms.smooth_weight, w, h);
  return level;
}

// The source cells that one destination cell of an axis covers: [begin, end) in source units,
// begin = d * n / m, with the length of each source cell's overlap.
struct AreaSpan {
  int first = 0;                // first source cell touched
  std::vector<double> overlap;  // overlap of source cells first, first + 1, ...
  double length = 0;            // the sum of the overlaps
};

std::vector<AreaSpan> AreaSpans(int source_cells, int target_cells) {
  std::vector<AreaSpan> spans(target_cells);
  for (int d = 0; d < target_cells; ++d) {
    const double begin = static_cast<double>(static_cast<int64_t>(d) * source_cells) / target_cells;
    const double end =
        static_cast<double>(static_cast<int64_t>(d + 1) * source_cells) / target_cells;
    AreaSpan& span = spans[d];
    span.first = static_cast<int>(std::floor(begin));
    const int last = std::min(static_cast<int>(std::ceil(end)), source_cells) - 1;
    for (int i = span.first; i <= last; ++i) {
      const double overlap = std::min<double>(i + 1, end) - std::max<double>(i, begin);
      span.overlap.push_back(overlap);
      span.length += overlap;
    }
  }
  return spans;
}

// --- Refinement ---------------------------------------------------------------------------------

// `count` refinement steps of `kind` on (u, v) in place with the level's terms.
bool Refine(LevelRefinement kind, const ImageB& frame1, const ImageB& frame2,
            const FixedPointTerms& t, int count, ImageF& u, ImageF& v) {
  for (int i = 0; i < count; ++i) {
    bool ok = true;
    switch (kind) {
      case LevelRefinement::kFixedPoint:
        // The fixed-point refinement does not read its float argument (its slot is an int).
        ok = RefineLevelFixedPoint(frame1, frame2, u, v, t.data_weight, t.gradient_weight,
                                   t.smooth_weight, t.eps_data, t.eps_gradient, t.eps_smooth,
                                   /*ignored1=*/0, t.anisotropic, t.solver_i,
                                   /*outer_iterations=*/1, /*median=*/0, /*clamp=*/0);
        break;
      case LevelRefinement::kWeightedStep:
        ok = RefineFlowStepWeighted(frame1, frame2, u, v, t.data_weight, t.gradient_weight,
                                    t.smooth_weight, t.eps_data, t.eps_gradient, t.eps_smooth,
                                    t.solver_f, t.anisotropic, t.solver_i);
        break;
      case LevelRefinement::kNone:
        return true;
    }
    if (!ok) return false;
  }
  return true;
}

// --- Candidates -------------------------------------------------------------------------------

// Writes a flow with its colour picture; a failed write is reported by the writer and the
// estimate goes on (the files are a by-product of the estimate, not its result).
void WriteFlowBesideEstimate(const ImageF& u, const ImageF& v, const std::string& path) {
  (void)WriteFlowWithPicture("WriteFlowBesideEstimate", u, v, path, kNoMaxMotion, kHslColours);
}

// Reads a stored candidate of the level's size w x h into (u, v). A file that is missing,
// damaged, short, long or of another size is not trusted: false, and (u, v) keep the translation.
// A missing file is the expected cache miss and is passed over quietly; the others are reported.
bool ReadStoredCandidate(const std::string& path, int w, int h, ImageF& u, ImageF& v,
                         const char* caller) {
  std::error_code error;
  if (!std::filesystem::exists(path, error) && !error) return false;
  ImageF stored_u, stored_v;
  if (ReadFlowFileUV(stored_u, stored_v, path) != 0) return false;
  if (stored_u.Width() != w || stored_u.Height() != h) {
    std::cerr << caller << ": stored candidate " << path << " is " << stored_u.Width() << " x "
              << stored_u.Height() << ", the level " << w << " x " << h << "; refined again"
              << std::endl;
    return false;
  }
  u = stored_u;
  v = stored_v;
  return true;
}

// The stored-candidate treatment of a level's translations (see kRefineEachCandidate).
bool RefineEachCandidate(const LevelView& view, const CandidateEstimatorOptions& options,
                         const FixedPointTerms& terms, const char* caller,
                         CandidateFlowList& candidates) {
  const int w = view.u.Width();
  const int h = view.u.Height();
  const int level_index = view.level_count - view.counter;
  std::cout << "### " << candidates.Size() << std::endl;
  CandidateFlowList kept;
  for (int k = 0; k < candidates.Size(); ++k) {
    ImageF& cu = candidates.u[k];
    ImageF& cv = candidates.v[k];
    const float tu = cu.PixelAt(0, 0);
    const float tv = cv.PixelAt(0, 0);
    if (view.IsCoarsest() && tu == 0.0f && tv == 0.0f) continue;
    std::cout << "ucands:" << tu << "vcands: " << tv << std::endl;
    if (options.prefix) {
      const std::string path = StoredCandidatePath(*options.prefix, tu, tv, level_index);
      if (!ReadStoredCandidate(path, w, h, cu, cv, caller)) {
        if (!Refine(options.refinement, view.frame1, view.frame2, terms, options.count, cu, cv)) {
          return false;
        }
        WriteFlowBesideEstimate(cu, cv, path);
      }
    }
    kept.Append(cu, cv);
  }
  candidates = kept;
  return true;
}

// The caller's flow at the level: area-resized and scaled by the level's size over the full size.
void AppendIncomingFlow(const FlowField& incoming, int w, int h, CandidateFlowList& candidates) {
  const float sx = static_cast<float>(w) / static_cast<float>(incoming.U.Width());
  const float sy = static_cast<float>(h) / static_cast<float>(incoming.U.Height());
  ImageF u(w, h, 1), v(w, h, 1);
  cv::resize(incoming.U.Mat(), u.Mat(), u.Mat().size(), 0, 0, cv::INTER_AREA);
  cv::resize(incoming.V.Mat(), v.Mat(), v.Mat().size(), 0, 0, cv::INTER_AREA);
  // A product of two floats is exact in double, so this rounds once.
  u.Mat().convertTo(u.Mat(), -1, sx);
  v.Mat().convertTo(v.Mat(), -1, sy);
  candidates.Append(u, v);
}

// --- The candidate level step -----------------------------------------------------------------

struct CandidateRun {
  const CandidateEstimatorOptions& options;
  const char* name;
  FlowField incoming;  // the caller's flow (read only with use_input)
  int full_width;
  int full_height;
};

bool CandidateLevelStep(LevelView& view, const CandidateRun& run) {
  const CandidateEstimatorOptions& options = run.options;
  const int w = view.u.Width();
  const int h = view.u.Height();
  const std::string counter = std::to_string(view.counter);
  const FixedPointTerms terms = TermsAtLevel(options.terms, w, h);
  const ImageF fuse_weight = WeightAtLevelSize(options.fuse_weight, w, h);

  if (options.level_dumps) {
    WriteFlowBesideEstimate(view.u, view.v, *options.prefix + "[level]flow" + counter + ".flo");
  }
  if (!Refine(options.refinement, view.frame1, view.frame2, terms, options.count, view.u, view.v)) {
    return false;
  }

  // Translation candidates from the sparse feature matches and the current flow.
  ImageF sparse_u(w, h, 1), sparse_v(w, h, 1);
  ComputeFeatureMatchFlow(view.frame1, view.frame2, sparse_u, sparse_v, kNoMatch,
                          options.show_matches);
  const LevelWindow window =
      CandidateWindowAtLevel(options.window, w, h, run.full_width, run.full_height);
  CandidateFlowList candidates;
  ProposeTranslationCandidates(view.u, view.v, sparse_u, sparse_v, kNoMatch, candidates.u,
                               candidates.v, window.umin, window.umax, window.vmin, window.vmax);
  if (options.stage == CandidateStage::kRefineEachCandidate &&
      !RefineEachCandidate(view, options, terms, run.name, candidates)) {
    return false;
  }
  candidates.Append(view.u, view.v);
  if (options.use_input) AppendIncomingFlow(run.incoming, w, h, candidates);
  std::cout << std::endl;
  if (options.stage == CandidateStage::kFuseThenRefine) {
    std::cout << "discrete optimization (" << candidates.Size() << ")" << std::endl;
  }

  // Fusion from a random candidate (keep-current 0); the recompute flag of the untraced driver
  // and the trace flag of the traced one are both on.
  switch (options.fusion) {
    case CandidateFusionDriver::kImageCosts:
      FuseCandidateFlowsImageCosts(
          view.frame1, view.frame2, terms.data_weight, terms.gradient_weight, fuse_weight,
          candidates.u, candidates.v, view.u, view.v, terms.anisotropic, /*recompute=*/1,
          /*keep_current=*/0, kFusionSweeps, options.doubled, options.out_of_frame);
      break;
    case CandidateFusionDriver::kTraced:
      FuseCandidateFlowsTraced(view.frame1, view.frame2, terms.data_weight, terms.gradient_weight,
                               fuse_weight, AtLevelSize(options.mask, w, h), candidates.u,
                               candidates.v, view.u, view.v, terms.anisotropic,
                               /*trace=*/1, /*keep_current=*/0, kFusionSweeps, options.doubled,
                               options.out_of_frame);
      break;
  }

  if (options.level_dumps) {
    WriteFlowBesideEstimate(view.u, view.v, *options.prefix + "[result]flow" + counter + ".flo");
  }
  if (options.stage == CandidateStage::kFuseThenRefine) {
    std::cout << "continuous optimization" << std::endl;
    return Refine(options.refinement, view.frame1, view.frame2, terms, options.count, view.u,
                  view.v);
  }
  return true;
}

const char* CandidateEstimatorName(const CandidateEstimatorOptions& options) {
  if (options.stage == CandidateStage::kFuseThenRefine) return kFixedPointFusionName;
  return options.fusion == CandidateFusionDriver::kTraced ? kTracedName : kStoredName;
}

// The positional lists' common arguments as options.
CandidateEstimatorOptions PositionalCandidateOptions(
    float ratio, const ImageF& data_weight, const ImageF& grad_weight, const ImageF& smooth_weight,
    const ImageF& fuse_weight, double eps_data, double eps_grad, double eps_smooth, float solver_f,
    int ani, int solver_i, int count, int mode, int use_input, int umin, int umax, int vmin,
    int vmax, int out_flag) {
  CandidateEstimatorOptions options;
  options.ratio = ratio;
  options.terms = {data_weight, grad_weight, smooth_weight, eps_data, eps_grad,
                   eps_smooth,  solver_f,    ani,           solver_i};
  options.fuse_weight = fuse_weight;
  options.count = count;
  options.doubled = mode;
  options.out_of_frame = out_flag;
  options.use_input = use_input >= 1;
  options.window = {umin, umax, vmin, vmax};
  return options;
}

// Runs a positional entry point's core; a refusal leaves both outputs empty.
template <typename Core>
void RunPositional(Core&& core, ImageF& u, ImageF& v) {
  if (!core()) {
    u.Release();
    v.Release();
  }
}

// --- The filtered fixed-point level step --------------------------------------------------------

// Pixels to re-filter and the weights of the filter, from the flow and its splat occlusions:
//   g = ux^2 + uy^2 + vx^2 + vy^2 (Sobel, aperture 3), b = [g >= 4 mean(g)] + occlusion,
//   mask = [5 x 5 box mean of b > 0.3],  weight = max(1 - occlusion, 0.001).
void FilterMaskAndWeight(const ImageF& u, const ImageF& v, ImageF& mask, ImageF& weight) {
  ImageF occlusion;
  ComputeSplatOcclusionMap(u, v, occlusion);
  cv::Mat ux, uy, vx, vy;
  cv::Sobel(u.Mat(), ux, CV_32F, 1, 0, 3, 1, 0, cv::BORDER_REPLICATE);
  cv::Sobel(u.Mat(), uy, CV_32F, 0, 1, 3, 1, 0, cv::BORDER_REPLICATE);
  cv::Sobel(v.Mat(), vx, CV_32F, 1, 0, 3, 1, 0, cv::BORDER_REPLICATE);
  cv::Sobel(v.Mat(), vy, CV_32F, 0, 1, 3, 1, 0, cv::BORDER_REPLICATE);
  const int w = u.Width();
  const int h = u.Height();
  cv::Mat g(h, w, CV_32F);
  for (int y = 0; y < h; ++y) {
    const float* pux = ux.ptr<float>(y);
    const float* puy = uy.ptr<float>(y);
    const float* pvx = vx.ptr<float>(y);
    const float* pvy = vy.ptr<float>(y);
    float* pg = g.ptr<float>(y);
    for (int x = 0; x < w; ++x) {
      pg[x] = pux[x] * pux[x] + puy[x] * puy[x] + pvx[x] * pvx[x] + pvy[x] * pvy[x];
    }
  }
  const double mean = cv::mean(g)[0];
  cv::Mat flags;
  cv::compare(g, 4.0 * mean, flags, cv::CMP_GE);  // 255 where set
  cv::Mat b;
  flags.convertTo(b, CV_32F, 1.0 / 255.0);
  b += occlusion.Mat();
  mask = ImageF(w, h, 1);
  cv::blur(b, mask.Mat(), cv::Size(5, 5), cv::Point(-1, -1), cv::BORDER_REPLICATE);
  cv::threshold(mask.Mat(), mask.Mat(), 0.3, 1.0, cv::THRESH_BINARY);

  weight = ImageF(w, h, 1);
  for (int y = 0; y < h; ++y) {
    const float* po = occlusion.Row(y);
    float* pw = weight.Row(y);
    for (int x = 0; x < w; ++x) {
      const float kept = 1.0f - po[x];
      pw[x] = kept < 0.001f ? 0.001f : kept;
    }
  }
}

bool FilteredLevelStep(LevelView& view, const FilteredFixedPointOptions& options) {
  const int w = view.u.Width();
  const int h = view.u.Height();
  const FixedPointTerms t = TermsAtLevel(options.terms, w, h);
  std::cout << "        c. opt. ";
  const int passes = options.iters - static_cast<int>(options.iters * 0.5 + 0.5);
  ImageF mask, weight;
  for (int pass = 0; pass < passes; ++pass) {
    if (!RefineLevelFixedPoint(view.frame1, view.frame2, view.u, view.v, t.data_weight,
                               t.gradient_weight, t.smooth_weight, t.eps_data, t.eps_gradient,
                               t.eps_smooth, /*ignored1=*/0, t.anisotropic, t.solver_i,
                               /*outer_iterations=*/1, options.median, /*clamp=*/1)) {
      return false;
    }
    FilterMaskAndWeight(view.u, view.v, mask, weight);
    WeightedMedianFilterFlow(view.u, view.v, view.frame1, mask, weight, /*a=*/15,
                             /*unused_scale=*/7.0, /*sigma=*/15.0f);
    std::cout << std::endl;
  }
  if (!view.IsFinest()) return true;
  return RefineLevelFixedPoint(view.frame1, view.frame2, view.u, view.v, t.data_weight,
                               t.gradient_weight, t.smooth_weight, t.eps_data, t.eps_gradient,
                               t.eps_smooth, /*ignored1=*/0, /*anisotropic=*/0, t.solver_i,
                               /*outer_iterations=*/3, options.median, /*clamp=*/0);
}

}  // namespace

ImageF ResizeWeightImage(const ImageF& weight, int w, int h) {
  const int source_w = weight.Width(), source_h = weight.Height();
  const std::vector<AreaSpan> columns = AreaSpans(source_w, w);
  const std::vector<AreaSpan> rows = AreaSpans(source_h, h);
  // Horizontal sums of every source row, then vertical sums of those; all in double and divided
  // once by the cell's area, so the result is rounded to float once.
  std::vector<double> row_sums(static_cast<size_t>(source_h) * w);
  for (int y = 0; y < source_h; ++y) {
    const float* in = weight.Row(y);
    double* out = row_sums.data() + static_cast<size_t>(y) * w;
    for (int x = 0; x < w; ++x) {
      const AreaSpan& span = columns[x];
      double sum = 0;
      for (size_t k = 0; k < span.overlap.size(); ++k) sum += span.overlap[k] * in[span.first + k];
      out[x] = sum;
    }
  }
  ImageF resized(w, h, 1);
  std::vector<double> sums(w);
  for (int y = 0; y < h; ++y) {
    const AreaSpan& span = rows[y];
    std::fill(sums.begin(), sums.end(), 0.0);
    for (size_t k = 0; k < span.overlap.size(); ++k) {
      const double* in = row_sums.data() + static_cast<size_t>(span.first + k) * w;
      for (int x = 0; x < w; ++x) sums[x] += span.overlap[k] * in[x];
    }
    float* out = resized.Row(y);
    for (int x = 0; x < w; ++x) {
      out[x] = static_cast<float>(sums[x] / (columns[x].length * span.length));
    }
  }
  return resized;
}

LevelRefinement LevelRefinementFromMode(int mode) {
  if (mode == 0) return LevelRefinement::kFixedPoint;
  return mode > 0 ? LevelRefinement::kWeightedStep : LevelRefinement::kNone;
}

LevelWindow CandidateWindowAtLevel(const CandidateWindow& window, int w, int h, int full_w,
                                   int full_h) {
  CandidateWindow bounds = window;
  if (bounds.umin == 0 && bounds.umax == 0 && bounds.vmin == 0 && bounds.vmax == 0) {
    const int half = RoundHalfAway(kDefaultWindow);
    bounds = {-half, half, -half, half};
  }
  const float sx = static_cast<float>(w) / static_cast<float>(full_w);
  const float sy = static_cast<float>(h) / static_cast<float>(full_h);
  return {bounds.umin * sx, bounds.umax * sx, bounds.vmin * sy, bounds.vmax * sy};
}

std::string StoredCandidatePath(const std::string& prefix, float u, float v, int h) {
  // Translations are whole-pixel values within the candidate window, so truncation is safe.
  return prefix + "[svdml]flow" + std::to_string(static_cast<int>(u)) + "_" +
         std::to_string(static_cast<int>(v)) + "_" + std::to_string(h) + ".flo";
}

bool EstimateFlowWithCandidates(const ImageB& img1, const ImageB& img2,
                                const CandidateEstimatorOptions& options, ImageF& u, ImageF& v) {
  const char* name = CandidateEstimatorName(options);
  if (!CheckLevelFrames(img1, img2, name) || !CheckTerms(options.terms, name) ||
      !CheckPicture(options.fuse_weight, name, "the fusion weight")) {
    return false;
  }
  if (options.fusion == CandidateFusionDriver::kTraced &&
      !CheckPicture(options.mask, name, "the fusion mask")) {
    return false;
  }
  if (options.level_dumps && !options.prefix) {
    std::cerr << name << ": the path prefix is null; the level dumps need one" << std::endl;
    return false;
  }
  if (options.use_input) {
    if (u.Empty() || v.Empty()) {
      std::cerr << name << ": use_input asks for the incoming flow, but u or v is empty"
                << std::endl;
      return false;
    }
    if (!CheckPicture(u, name, "the incoming u") || !CheckPicture(v, name, "the incoming v")) {
      return false;
    }
    if (u.Width() != img1.Width() || u.Height() != img1.Height() || v.Width() != u.Width() ||
        v.Height() != u.Height()) {
      std::cerr << name << ": the incoming flow is " << u.Width() << " x " << u.Height()
                << ", the frames " << img1.Width() << " x " << img1.Height() << std::endl;
      return false;
    }
  }

  // The outputs are the caller's inputs too: keep handles on the incoming pictures.
  const CandidateRun run{options, name, {u, v}, img1.Width(), img1.Height()};
  const CoarseToFineOptions plan{options.ratio, 16, ProgressStyle::kLevelPrefix};
  return RunCoarseToFine(
      img1, img2, plan, [&](LevelView& view) { return CandidateLevelStep(view, run); }, u, v);
}

void EstimateFlowFixedPointFusion(const ImageB& img1, const ImageB& img2, ImageF& u, ImageF& v,
                                  float ratio, const ImageF& dataWeight, const ImageF& gradWeight,
                                  const ImageF& smoothWeight, const ImageF& fuseWeight,
                                  double eps_data, double eps_grad, double eps_smooth,
                                  float solver_f, int ani, int solver_i, int count, int mode,
                                  int use_input, int umin, int umax, int vmin, int vmax,
                                  int out_flag) {
  CandidateEstimatorOptions options = PositionalCandidateOptions(
      ratio, dataWeight, gradWeight, smoothWeight, fuseWeight, eps_data, eps_grad, eps_smooth,
      solver_f, ani, solver_i, count, mode, use_input, umin, umax, vmin, vmax, out_flag);
  options.refinement = LevelRefinement::kFixedPoint;
  options.stage = CandidateStage::kFuseThenRefine;
  RunPositional([&] { return EstimateFlowWithCandidates(img1, img2, options, u, v); }, u, v);
}

void EstimateFlowWithStoredCandidates(const ImageB& img1, const ImageB& img2, ImageF& u, ImageF& v,
                                      float ratio, const ImageF& dataWeight,
                                      const ImageF& gradWeight, const ImageF& smoothWeight,
                                      const ImageF& fuseWeight, double eps_data, double eps_grad,
                                      double eps_smooth, float solver_f, int ani, int solver_i,
                                      int count, int mode, int use_input, int umin, int umax,
                                      int vmin, int vmax, int out_flag, const char* prefix) {
  CandidateEstimatorOptions options = PositionalCandidateOptions(
      ratio, dataWeight, gradWeight, smoothWeight, fuseWeight, eps_data, eps_grad, eps_smooth,
      solver_f, ani, solver_i, count, mode, use_input, umin, umax, vmin, vmax, out_flag);
  options.refinement = LevelRefinementFromMode(mode);
  options.stage = CandidateStage::kRefineEachCandidate;
  if (prefix != nullptr) options.prefix = std::string(prefix);
  RunPositional([&] { return EstimateFlowWithCandidates(img1, img2, options, u, v); }, u, v);
}

void EstimateFlowWithStoredCandidatesTraced(const ImageB& img1, const ImageB& img2, ImageF& u,
                                            ImageF& v, const ImageF& mask, float ratio,
                                            const ImageF& dataWeight, const ImageF& gradWeight,
                                            const ImageF& smoothWeight, const ImageF& fuseWeight,
                                            double eps_data, double eps_grad, double eps_smooth,
                                            float solver_f, int ani, int solver_i, int count,
                                            int mode, int use_input, int umin, int umax, int vmin,
                                            int vmax, int out_flag, const char* prefix) {
  CandidateEstimatorOptions options = PositionalCandidateOptions(
      ratio, dataWeight, gradWeight, smoothWeight, fuseWeight, eps_data, eps_grad, eps_smooth,
      solver_f, ani, solver_i, count, mode, use_input, umin, umax, vmin, vmax, out_flag);
  options.refinement = LevelRefinementFromMode(mode);
  options.stage = CandidateStage::kRefineEachCandidate;
  options.fusion = CandidateFusionDriver::kTraced;
  options.mask = mask;
  options.level_dumps = true;
  options.show_matches = 1;
  if (prefix != nullptr) options.prefix = std::string(prefix);
  RunPositional([&] { return EstimateFlowWithCandidates(img1, img2, options, u, v); }, u, v);
}

bool EstimateFlowFilteredFixedPoint(const ImageB& img1, const ImageB& img2,
                                    const FilteredFixedPointOptions& options, ImageF& u,
                                    ImageF& v) {
  if (!CheckLevelFrames(img1, img2, kFilteredName) || !CheckTerms(options.terms, kFilteredName)) {
    return false;
  }
  const CoarseToFineOptions plan{options.ratio, 16, ProgressStyle::kLevelLines};
  return RunCoarseToFine(
      img1, img2, plan, [&](LevelView& view) { return FilteredLevelStep(view, options); }, u, v);
}

void EstimateFlowPatchMatchFiltered(const ImageB& img1, const ImageB& img2, ImageF& u, ImageF& v,
                                    float ratio, const ImageF& dataWeight, const ImageF& gradWeight,
                                    const ImageF& smoothWeight, const ImageF& /*unusedWeight*/,
                                    double eps_data, double eps_grad, double eps_smooth,
                                    float solver_f, int ani, int solver_i, int iters, int med,
                                    int /*unused*/) {
  FilteredFixedPointOptions options;
  options.ratio = ratio;
  options.terms = {dataWeight, gradWeight, smoothWeight, eps_data, eps_grad,
                   eps_smooth, solver_f,   ani,          solver_i};
  options.iters = iters;
  options.median = med;
  RunPositional([&] { return EstimateFlowFilteredFixedPoint(img1, img2, options, u, v); }, u, v);
}
