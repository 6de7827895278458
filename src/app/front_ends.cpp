#include "app/front_ends.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <iostream>
#include <string>
#include <vector>

#include "app/main_entry.h"
#include "app/weight_adaptation.h"
#include "estimator/fusion_options.h"
#include "estimator/segment_seeded_estimators.h"
#include "foundation/memory_budget.h"

namespace {

// The values every front-end passes as constants: the pyramid ratio and the robustness epsilons,
// single-precision constants widened to double.
constexpr float kRatio = 1.7f;
constexpr double kEpsData = 0.1f;
constexpr double kEpsGradient = 0.1f;
constexpr double kEpsSmooth = 0.01f;
// Pairs with both sides below this are "small": other defaults for grey or small sequences.
constexpr int kSmallSide = 320;

// The ranges of the numbers a front-end reads. Every value the estimators give a meaning takes
// that meaning; a bound stands only where a value would crash, run away or exhaust the memory.
//
// Weights: any finite 32-bit number, either sign (the terms take a weight as it is). From about
// 10^15 their products can leave the float range and the flow turn to NaN, which the pair loop
// refuses to write: nothing crashes or hangs. Warping iterations per level: 0 or less runs none (a
// level only takes the coarser flow and, with fusion, its candidates); at most 100: each took
// about 0.8 s on a 320 x 240 pair with durnwell, so 100 take over a minute there and half an hour
// on full-HD frames (the programs pass 3 or 4). Median windows: 2 or less for none; every flow
// pixel sorts its window (clipped to the frame) on every iteration, a cost that grows with the
// window's area (one 320 x 240 pair with durnwell on one thread: 2.8 CPU seconds without, 21 with
// med 63, 45 with 101); from 46341 the window's area no longer fits an int.
constexpr int kMaxPasses = 100;
constexpr int kMaxMedianWindow = 46340;
// The translation-candidate window's half-width, in pixels. Where the window is built it has to
// fit the memory the frames leave on this machine (CandidateWindowFits), which is its bound;
// zenthar-v13 truncates its range to an int, which this bound keeps it within.
constexpr double kMaxTruncatedRange = 1e6;

// The argument descriptions the front-ends share.
using K = ArgumentKind;
const ArgumentDescription kImgdir{"imgdir", K::kText, 0, 0, 0, "folder of the frames"};
const ArgumentDescription kImgtype{
    "imgtype", K::kExtension, 0, 0, 0, "extension of the frames, compared exactly"};
const ArgumentDescription kResultdir{
    "resultdir", K::kText, 0, 0, 0, "existing, writable folder for the outputs"};
ArgumentDescription Weight(const char* name, double fallback, const char* help) {
  return {name, K::kReal, fallback, -FLT_MAX, FLT_MAX, help};
}
// Any 32-bit number: the colour pictures divide the flow by it only when it is above 0.
ArgumentDescription MaxFlow() {
  return {"maxflow", K::kReal, -1.0,
          -FLT_MAX,  FLT_MAX,  "largest motion of the colour coding (0 or less: automatic)"};
}
ArgumentDescription Passes(const char* help) {
  return {"pass", K::kInteger, 3, INT_MIN, kMaxPasses, help};
}
// A switch or mode that the callee reads by classes of values: any int.
ArgumentDescription AnyInt(const char* name, int fallback, const char* help) {
  return {name, K::kInteger, static_cast<double>(fallback), INT_MIN, INT_MAX, help};
}
ArgumentDescription Range(double min, double max, const char* help, bool min_excluded = false) {
  return {"range", K::kReal, 40.0, min, max, help, min_excluded};
}

// Positions 3 to 10 of the Durnwell and Hollimere V1.0 front-ends, with their defaults.
enum CoarseToFinePosition {
  kMaxFlowAt = 3,
  kAniAt,
  kPassAt,
  kColorAt,
  kGradAt,
  kSmoothAt,
  kMedAt,
  kVisAt
};
ArgumentTable CoarseToFineTable(double wt_color, double wt_grad, double wt_smooth, int vis) {
  return {kImgdir,
          kImgtype,
          MaxFlow(),
          AnyInt("ani", 1, "0: isotropic smoothness, any other value: anisotropic"),
          Passes("warping iterations per level"),
          Weight("wt_color", wt_color, "weight of the brightness constancy"),
          Weight("wt_grad", wt_grad, "weight of the gradient constancy"),
          Weight("wt_smooth", wt_smooth, "weight of the smoothness"),
          {"med", K::kInteger, 0, INT_MIN, kMaxMedianWindow,
           "median window inside the iterations (below 3: none)"},
          AnyInt("vis", vis, "colour coding: 0 the HSL coding, any other value the colour wheel"),
          kResultdir};
}

// The fixed parts of one front-end: its banner, its command line (the usage line comes from
// it, its result folder is its last position, and the README's parameter tables give its
// meanings and ranges), its example, its timing line and the files of each pair.
struct FrontEndDescription {
  std::vector<const char*> banner;  // lines before the usage line
  ArgumentTable arguments;
  const char* example;  // the example line after "Example: " + program + " ", or null
  TimingLine timing;
  int flow_count;
  std::vector<FlowOutput> outputs;
};

const FrontEndDescription kDurnwell{{"Durnwell Flow Estimation V1.1", "Last Update: 2011-10"},
                                    CoarseToFineTable(1.0, 1.0, 12.0, 0),
                                    nullptr,
                                    {false, SecondsForm::kWhole},
                                    1,
                                    {{0, "flow_", ".flo", "warp_", ""}}};

const FrontEndDescription kHollimereV10{
    {"Hollimere", "Internal version 1.0", "Last Update: 13/3/2009"},
    CoarseToFineTable(0.2, 0.8, 13.0, 1),
    "./car .png -1 1 3 0.2 0.8 13 0 1 ./car",
    {true, SecondsForm::kWhole},
    2,
    {{0, "flow_", ".flo", "warp_", ""}, {1, "flow_s", ".flo", "warp_s", ""}}};

const FrontEndDescription kHollimereV11{
    {"Hollimere", "Version 1.1", "Last Update: 13/3/2009"},
    {kImgdir, kImgtype, Weight("wt_smooth", 13.0, "weight of the smoothness"), kResultdir},
    "./car .png 13 ./car",
    {true, SecondsForm::kWhole},
    2,
    {{1, "", "_hollin.flo", "", "_hollinwarp"}}};

const FrontEndDescription kBrevikor{
    {"Brevikor V1.0"},
    {kImgdir, kImgtype, Weight("smooth", 10.0, "weight of the smoothness"), kResultdir},
    nullptr,
    {true, SecondsForm::kDouble},
    1,
    {{0, "", "_brevan.flo", "", "_brevanwarp"}}};

enum ZentharV12Position {
  kV12MaxFlowAt = 3,
  kV12AniAt,
  kV12PassAt,
  kV12ColorAt,
  kV12GradAt,
  kV12SmoothAt,
  kV12FuseAt,
  kV12MedAt,
  kV12ImodeAt,
  kV12OmodeAt,
  kV12RangeAt
};
const FrontEndDescription kZentharV12{
    {"Zenthar Flow Estimation V1.2", "Last Update: 2012-3"},
    {kImgdir,
     kImgtype,
     MaxFlow(),
     AnyInt("ani", 1,
            "1: anisotropic smoothness, edge-aware fusion; 0: isotropic; 2 or more: anisotropic, "
            "plain fusion; below 0: as 2, the structure not weakened where motion leaves the "
            "frame"),
     Passes("warping iterations per level, before and after the fusion"),
     Weight("wt_color", 0.1, "weight of the brightness constancy"),
     Weight("wt_grad", 0.9, "weight of the gradient constancy"),
     Weight("wt_smooth", 6.0, "weight of the smoothness"),
     Weight("wt_fuse", 1.0, "smoothness weight of the fusion"),
     {"med", K::kDouble, 0, -DBL_MAX, DBL_MAX, "any finite number, read and not used"},
     AnyInt("imode", 0,
            "candidates: 0 or less none, 1 translations, 2 patch flow, 3 both, 4 translations all "
            "refined, 5 patch flow alone, 6 or more patch flow computed and unused"),
     AnyInt("omode", 0,
            "occlusion handling: 1 both tests, 2 divergence and motion boundaries, 3 forward "
            "mapping, other values none"),
     // A negative range would put the window's lower bounds above its upper ones; the memory of
     // a window that is built bounds it above.
     Range(0.0, FLT_MAX,
           "half-width of the translation-candidate window, in pixels (read with imode 1, 3 "
           "and 4; its memory must fit beside the frames')"),
     kResultdir},
    nullptr,
    {false, SecondsForm::kDouble},
    1,
    {{0, "", "_kelvane.flo", "", "_tolvarwarp"}}};

enum ZentharV13Position { kV13SmoothAt = 3, kV13RangeAt };
const FrontEndDescription kZentharV13{
    {"Zenthar Flow Estimation V1.3"},
    {kImgdir,
     kImgtype,
     // No lower bound: every value below 1 is taken as 1.
     {"wt_smooth", K::kReal, 6.0, -FLT_MAX, FLT_MAX,
      "weight of the smoothness (below 1: 1); from 6 on the fusion weight is wt_smooth - 5, else "
      "1"},
     // Above -1: truncated to -1 or less, a range would put the window's lower bounds above its
     // upper ones; from -1 to 1 (both excluded) it truncates to 0, which the estimator takes for
     // its +-50 window.
     Range(-1.0, kMaxTruncatedRange,
           "half-width of the translation-candidate window, truncated to whole pixels, above -1 "
           "(truncated to 0: 50)",
           true),
     kResultdir},
    nullptr,
    {true, SecondsForm::kWhole},
    1,
    {{0, "", "_kelvane.flo", "", "_tolvarwarp"}}};

std::string ProgramName(int argc, const char* const* argv) {
  return argc >= 1 && argv[0] != nullptr ? argv[0] : std::string("front-end");
}

void PrintFrontEndUsage(const FrontEndDescription& d, const std::string& program) {
  for (const char* line : d.banner) std::cout << line << "\n";
  std::cout << "Usage: " << program << UsageArguments(d.arguments) << "\n";
  if (d.example != nullptr) std::cout << "Example: " << program << " " << d.example << "\n";
  std::cout << "\n" << ArgumentHelpLines(d.arguments) << std::flush;
}

// The start every front-end shares: the usage text with no argument or a request for help
// (status 0), a value that is not a number of its kind and range (its message and the usage
// line, status 2), a note on extra arguments. Returns the status to end with, or -1 with
// *values read.
int ReadFrontEndArguments(const FrontEndDescription& d, int argc, const char* const* argv,
                          ArgumentValues* values) {
  const std::string program = ProgramName(argc, argv);
  if (argc < 2 || IsHelpRequest(argc, argv)) {
    PrintFrontEndUsage(d, program);
    return 0;
  }
  std::string problem;
  if (!ReadArguments(argc, argv, d.arguments, values, &problem)) {
    std::cerr << program << ": " << problem << "\nUsage: " << program << UsageArguments(d.arguments)
              << "\n";
    return 2;
  }
  NoteExtraArguments(argc, argv, d.arguments, program);
  return -1;
}

// The memory of the translation-candidate window of half-width `range` at the finest level: its
// histogram of (2 ceil(range) + 1)^2 float bins. The window and the frames' own estimate together
// must fit the machine's memory, as the frames alone must (CheckEstimateMemory).
bool CandidateWindowFits(float range, int width, int height, const std::string& program) {
  const double side = 2.0 * std::ceil(static_cast<double>(range)) + 1.0;
  const double window = side * side * sizeof(float);
  const double frames = EstimateMemoryBytes(width, height);
  const double physical = static_cast<double>(PhysicalMemoryBytes());
  if (physical <= 0 || window <= physical - frames) return true;
  // From a range of about 2.4e10 a window needs more than 2^53 megabytes, which the figure gives
  // in three significant digits.
  std::cerr << program << ": a candidate window of +-" << range << " pixels needs about "
            << MegabytesNeeded(window) << " MB, more than the "
            << MegabytesOfRoom(physical - frames) << " MB that the estimate of the " << width
            << " x " << height << " frames leaves of the memory of this machine" << std::endl;
  return false;
}

// The loop settings of a front-end: its description, the folder positions, colour frames,
// ".ppm" warps, the colour coding of `max_motion` and `wheel`, and the pair step.
int RunDescribedFrontEnd(const FrontEndDescription& d, const ArgumentValues& args,
                         const std::string& program, float max_motion, int wheel, PairStep estimate,
                         std::function<bool(int, int)> check_frame_size = nullptr) {
  FrontEnd fe;
  fe.program = program;
  fe.imgdir = args.Text(1, "");
  fe.imgtype = args.Text(2, ".png");
  fe.resultdir = args.Text(d.arguments.size(), fe.imgdir);
  fe.load_flags = kColor;
  fe.flow_count = d.flow_count;
  fe.estimate = std::move(estimate);
  fe.timing = d.timing;
  fe.outputs = d.outputs;
  fe.max_motion = max_motion;
  fe.wheel = wheel;
  fe.grey_warp_as_pgm = false;
  fe.check_frame_size = std::move(check_frame_size);
  return RunFrontEnd(fe);
}

bool IsSmallPair(int width, int height) { return width < kSmallSide && height < kSmallSide; }

// The segment-seeded call of both Hollimere front-ends into flows 0 (plain) and 1 (seeded).
PairStep SegmentSeededStep(const SegmentSeededCall& estimate, float wt_color, float wt_grad,
                           float wt_smooth, int ani, int pass, int med) {
  return [=](const ImageB& img1, const ImageB& img2, PairFlows& flows) {
    return estimate(img1, img2, flows[0].U, flows[0].V, flows[1].U, flows[1].V, kRatio, wt_color,
                    wt_grad, wt_smooth, kEpsData, kEpsGradient, kEpsSmooth, ani, pass, med);
  };
}

}  // namespace

SegmentSeededCall SegmentSeededEstimator() {
  return [](const ImageB& img1, const ImageB& img2, ImageF& u, ImageF& v, ImageF& seg_u,
            ImageF& seg_v, float ratio, float wt_color, float wt_grad, float wt_smooth,
            double eps_data, double eps_grad, double eps_smooth, int ani, int pass, int med) {
    return EstimateFlowSegmentSeeded(img1, img2, u, v, seg_u, seg_v, ratio, wt_color, wt_grad,
                                     wt_smooth, eps_data, eps_grad, eps_smooth, ani, pass, med);
  };
}

int DurnwellFrontEnd(int argc, const char* const* argv, const CoarseToFineCall& estimate) {
  ArgumentValues a;
  const int status = ReadFrontEndArguments(kDurnwell, argc, argv, &a);
  if (status >= 0) return status;
  const float wt_color = a.Real(kColorAt), wt_grad = a.Real(kGradAt), wt_smooth = a.Real(kSmoothAt);
  const int ani = a.Int(kAniAt), pass = a.Int(kPassAt), med = a.Int(kMedAt);
  return RunDescribedFrontEnd(
      kDurnwell, a, ProgramName(argc, argv), a.Real(kMaxFlowAt), a.Int(kVisAt),
      [&](const ImageB& img1, const ImageB& img2, PairFlows& flows) {
        return estimate(img1, img2, flows[0].U, flows[0].V, kRatio, wt_color, wt_grad, wt_smooth,
                        kEpsData, kEpsGradient, kEpsSmooth, ani, pass, med);
      });
}

int HollimereFrontEndV10(int argc, const char* const* argv, const SegmentSeededCall& estimate) {
  ArgumentValues a;
  const int status = ReadFrontEndArguments(kHollimereV10, argc, argv, &a);
  if (status >= 0) return status;
  return RunDescribedFrontEnd(
      kHollimereV10, a, ProgramName(argc, argv), a.Real(kMaxFlowAt), a.Int(kVisAt),
      SegmentSeededStep(estimate, a.Real(kColorAt), a.Real(kGradAt), a.Real(kSmoothAt),
                        a.Int(kAniAt), a.Int(kPassAt), a.Int(kMedAt)));
}

int HollimereFrontEndV11(int argc, const char* const* argv, const SegmentSeededCall& estimate) {
  ArgumentValues a;
  const int status = ReadFrontEndArguments(kHollimereV11, argc, argv, &a);
  if (status >= 0) return status;
  return RunDescribedFrontEnd(kHollimereV11, a, ProgramName(argc, argv), -1.0f, 1,
                              SegmentSeededStep(estimate, 0.2f, 0.8f, a.Real(3), 1, 3, 0));
}

int BrevikorFrontEnd(int argc, const char* const* argv, const PatchFlowCall& estimate) {
  ArgumentValues a;
  const int status = ReadFrontEndArguments(kBrevikor, argc, argv, &a);
  if (status >= 0) return status;
  const float smooth = a.Real(3);
  return RunDescribedFrontEnd(kBrevikor, a, ProgramName(argc, argv), -1.0f, 1,
                              [&](const ImageB& img1, const ImageB& img2, PairFlows& flows) {
                                return estimate(img1, img2, flows[0].U, flows[0].V, 0.5f, 0.5f,
                                                smooth);
                              });
}

int ZentharFrontEndV12(int argc, const char* const* argv, const FusionCall& estimate) {
  ArgumentValues a;
  const int status = ReadFrontEndArguments(kZentharV12, argc, argv, &a);
  if (status >= 0) return status;
  const std::string program = ProgramName(argc, argv);
  const int ani = a.Int(kV12AniAt), pass = a.Int(kV12PassAt);
  const float wt_color = a.Real(kV12ColorAt), wt_grad = a.Real(kV12GradAt);
  const float wt_smooth = a.Real(kV12SmoothAt), wt_fuse = a.Real(kV12FuseAt);
  const int imode = a.Int(kV12ImodeAt), omode = a.Int(kV12OmodeAt);
  const float range = a.Real(kV12RangeAt);
  // The window is built only by the modes with translation candidates, and not for a small pair
  // whose first frame is nearly grey. Before any pair it is judged when every pair builds it; a
  // small pair's is judged as the pair comes.
  const auto builds_window = [](int pair_imode) {
    return UsesTranslations(CandidateModeFromInt(pair_imode));
  };
  return RunDescribedFrontEnd(
      kZentharV12, a, program, a.Real(kV12MaxFlowAt), 1,
      [&](const ImageB& img1, const ImageB& img2, PairFlows& flows) {
        // Small grey sequences get no candidates.
        const bool small = IsSmallPair(img1.Width(), img1.Height());
        const int pair_imode = small && IsNearlyGrey(img1) ? 0 : imode;
        if (small && builds_window(pair_imode) &&
            !CandidateWindowFits(range, img1.Width(), img1.Height(), program)) {
          return false;
        }
        return estimate(img1, img2, flows[0].U, flows[0].V, wt_color, wt_grad, wt_smooth, wt_fuse,
                        pass, pass, pair_imode, omode, 1, ani, range, 0);
      },
      [&](int width, int height) {
        return !builds_window(imode) || IsSmallPair(width, height) ||
               CandidateWindowFits(range, width, height, program);
      });
}

int ZentharFrontEndV13(int argc, const char* const* argv, const FilteredFusionCall& estimate) {
  ArgumentValues a;
  const int status = ReadFrontEndArguments(kZentharV13, argc, argv, &a);
  if (status >= 0) return status;
  const std::string program = ProgramName(argc, argv);
  float wt_smooth = a.Real(kV13SmoothAt);
  const float range = a.Real(kV13RangeAt);
  // The smoothness argument also sets the fusion weight: 1 below 6, wt_smooth - 5 from 6 on.
  if (wt_smooth < 1) wt_smooth = 1;
  const float wt_fuse = wt_smooth >= 6 ? wt_smooth - 5 : 1.0f;
  const int bound = static_cast<int>(range);
  return RunDescribedFrontEnd(
      kZentharV13, a, program, -1.0f, 1,
      [&](const ImageB& img1, const ImageB& img2, PairFlows& flows) {
        // Small pairs: three times the parsed smoothness, for this pair only, and no candidates.
        const bool small = IsSmallPair(img1.Width(), img1.Height());
        const float pair_smooth = small ? wt_smooth * 3 : wt_smooth;
        return estimate(img1, img2, flows[0].U, flows[0].V, kRatio, 0.1f, 0.9f, pair_smooth,
                        wt_fuse, 1, small ? 0 : 1, kEpsData, kEpsGradient, kEpsSmooth, 1, 4, 3,
                        -bound, bound, -bound, bound);
      },
      // Small pairs build no window.
      [&](int width, int height) {
        return IsSmallPair(width, height) ||
               CandidateWindowFits(static_cast<float>(bound), width, height, program);
      });
}
