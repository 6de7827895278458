#include "app/front_ends.h"

#include <cfloat>
#include <climits>
#include <iostream>
#include <string>
#include <vector>

#include "app/main_entry.h"
#include "app/weight_adaptation.h"
#include "estimator/segment_seeded_estimators.h"
#include "foundation/program_io.h"

namespace {

// The values every front-end passes as constants: the pyramid ratio and the robustness epsilons,
// single-precision constants widened to double.
constexpr float kRatio = 1.7f;
constexpr double kEpsData = 0.1f;
constexpr double kEpsGradient = 0.1f;
constexpr double kEpsSmooth = 0.01f;
// Pairs with both sides below this are "small": other defaults for grey or small sequences.
constexpr int kSmallSide = 320;
// The largest candidate window half-width a command line may give, far beyond any frame and
// within the int range its truncation needs.
constexpr double kMaxWindow = 1e9;

// The fixed parts of one front-end: its usage text, where its result folder is read, its timing
// line and the files of each pair.
struct FrontEndDescription {
  std::vector<const char*> banner;  // lines before the usage line
  const char* arguments;            // the usage line after "Usage: " + program
  const char* example;              // the example line after "Example: " + program + " ", or null
  int resultdir_position;
  TimingLine timing;
  int flow_count;
  std::vector<FlowOutput> outputs;
};

const FrontEndDescription kDurnwell{
    {"Durnwell Flow Estimation V1.1", "Last Update: 2011-10"},
    " imgdir [imgtype] [maxflow] [ani] [pass] [wt_color] [wt_grad] [wt_smooth] [med] [vis] "
    "[resultdir]",
    nullptr,
    11,
    {false, SecondsForm::kWhole},
    1,
    {{0, "flow_", ".flo", "warp_", ""}}};

const FrontEndDescription kHollimereV10{
    {"Hollimere", "Internal version 1.0", "Last Update: 13/3/2009"},
    " imgdir [imgtype] [maxflow] [ani] [pass] [wt_color] [wt_grad] [wt_smooth] [med] [vis] "
    "[resultdir]",
    "./car .png -1 1 3 0.2 0.8 13 0 1 ./car",
    11,
    {true, SecondsForm::kWhole},
    2,
    {{0, "flow_", ".flo", "warp_", ""}, {1, "flow_s", ".flo", "warp_s", ""}}};

const FrontEndDescription kHollimereV11{{"Hollimere", "Version 1.1", "Last Update: 13/3/2009"},
                                        " imgdir [imgtype] [wt_smooth] [resultdir]",
                                        "./car .png 13 ./car",
                                        4,
                                        {true, SecondsForm::kWhole},
                                        2,
                                        {{1, "", "_hollin.flo", "", "_hollinwarp"}}};

const FrontEndDescription kBrevikor{{"Brevikor V1.0"},
                                    " imgdir [imgtype] [smooth] [resultdir]",
                                    nullptr,
                                    4,
                                    {true, SecondsForm::kDouble},
                                    1,
                                    {{0, "", "_brevan.flo", "", "_brevanwarp"}}};

const FrontEndDescription kZentharV12{
    {"Zenthar Flow Estimation V1.2", "Last Update: 2012-3"},
    " imgdir [imgtype] [maxflow] [ani] [pass] [wt_color] [wt_grad] [wt_smooth] [wt_fuse] [med] "
    "[imode] [omode] [range] [resultdir]",
    nullptr,
    14,
    {false, SecondsForm::kDouble},
    1,
    {{0, "", "_kelvane.flo", "", "_tolvarwarp"}}};

const FrontEndDescription kZentharV13{{"Zenthar Flow Estimation V1.3"},
                                      " imgdir [imgtype] [wt_smooth] [range] [resultdir]",
                                      nullptr,
                                      5,
                                      {true, SecondsForm::kWhole},
                                      1,
                                      {{0, "", "_kelvane.flo", "", "_tolvarwarp"}}};

// The command line, read by position; a position beyond the list gives the default. Numbers are
// read strictly (a finite 32-bit real, an integer that fits an int); the first value that is not
// one is kept as Problem() and gives the default.
class Arguments {
 public:
  Arguments(int argc, const char* const* argv) : argc_(argc), argv_(argv) {}
  bool Has(int position) const { return argc_ > position; }
  float Real(int position, float fallback, const char* name, double min = -FLT_MAX,
             double max = FLT_MAX) const {
    float value = fallback;
    std::string problem;
    if (Has(position) && !ParseRealArgument(argv_[position], name, min, max, &value, &problem)) {
      Note(problem);
      return fallback;
    }
    return value;
  }
  int Int(int position, int fallback, const char* name) const {
    int value = fallback;
    std::string problem;
    if (Has(position) &&
        !ParseIntArgument(argv_[position], name, INT_MIN, INT_MAX, &value, &problem)) {
      Note(problem);
      return fallback;
    }
    return value;
  }
  // The first value that was not a number of its kind, named; "" when none.
  const std::string& Problem() const { return problem_; }
  std::string Text(int position, const std::string& fallback) const {
    return Has(position) ? std::string(argv_[position]) : fallback;
  }
  std::string Program() const {
    return argc_ >= 1 && argv_[0] != nullptr ? argv_[0] : std::string("front-end");
  }

 private:
  void Note(const std::string& problem) const {
    if (problem_.empty()) problem_ = problem;
  }

  int argc_;
  const char* const* argv_;
  mutable std::string problem_;
};

void PrintFrontEndUsage(const FrontEndDescription& d, const std::string& program) {
  for (const char* line : d.banner) std::cout << line << "\n";
  std::cout << "Usage: " << program << d.arguments << "\n";
  if (d.example != nullptr) std::cout << "Example: " << program << " " << d.example << "\n";
  std::cout << std::flush;
}

// The loop settings of a front-end: its description, the folder positions, colour frames,
// ".ppm" warps, the colour coding of `max_motion` and `wheel`, and the pair step.
int RunDescribedFrontEnd(const FrontEndDescription& d, const Arguments& args, float max_motion,
                         int wheel, PairStep estimate) {
  // A value that is not a number: its message and the usage line, status 2.
  if (!args.Problem().empty()) {
    std::cerr << args.Program() << ": " << args.Problem() << "\nUsage: " << args.Program()
              << d.arguments << "\n";
    return 2;
  }
  FrontEnd fe;
  fe.program = args.Program();
  fe.imgdir = args.Text(1, "");
  fe.imgtype = args.Text(2, ".png");
  fe.resultdir = args.Text(d.resultdir_position, fe.imgdir);
  fe.load_flags = kColor;
  fe.flow_count = d.flow_count;
  fe.estimate = std::move(estimate);
  fe.timing = d.timing;
  fe.outputs = d.outputs;
  fe.max_motion = max_motion;
  fe.wheel = wheel;
  fe.grey_warp_as_pgm = false;
  return RunFrontEnd(fe);
}

bool IsSmallPair(const ImageB& frame) {
  return frame.Width() < kSmallSide && frame.Height() < kSmallSide;
}

// Positions 3 to 10 of the Durnwell and Hollimere V1.0 front-ends.
struct CoarseToFineArguments {
  float max_flow = -1.0f;
  int ani = 1;
  int pass = 3;
  float wt_color;
  float wt_grad;
  float wt_smooth;
  int med = 0;
  int vis;
};

CoarseToFineArguments ReadCoarseToFineArguments(const Arguments& args,
                                                const CoarseToFineArguments& defaults) {
  CoarseToFineArguments a;
  a.max_flow = args.Real(3, defaults.max_flow, "maxflow");
  a.ani = args.Int(4, defaults.ani, "ani");
  a.pass = args.Int(5, defaults.pass, "pass");
  a.wt_color = args.Real(6, defaults.wt_color, "wt_color");
  a.wt_grad = args.Real(7, defaults.wt_grad, "wt_grad");
  a.wt_smooth = args.Real(8, defaults.wt_smooth, "wt_smooth");
  a.med = args.Int(9, defaults.med, "med");
  a.vis = args.Int(10, defaults.vis, "vis");
  return a;
}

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
  const Arguments args(argc, argv);
  if (!args.Has(1)) {
    PrintFrontEndUsage(kDurnwell, args.Program());
    return 0;
  }
  const CoarseToFineArguments a =
      ReadCoarseToFineArguments(args, {-1.0f, 1, 3, 1.0f, 1.0f, 12.0f, 0, 0});
  return RunDescribedFrontEnd(kDurnwell, args, a.max_flow, a.vis,
                              [&](const ImageB& img1, const ImageB& img2, PairFlows& flows) {
                                return estimate(img1, img2, flows[0].U, flows[0].V, kRatio,
                                                a.wt_color, a.wt_grad, a.wt_smooth, kEpsData,
                                                kEpsGradient, kEpsSmooth, a.ani, a.pass, a.med);
                              });
}

int HollimereFrontEndV10(int argc, const char* const* argv, const SegmentSeededCall& estimate) {
  const Arguments args(argc, argv);
  if (!args.Has(1)) {
    PrintFrontEndUsage(kHollimereV10, args.Program());
    return 0;
  }
  const CoarseToFineArguments a =
      ReadCoarseToFineArguments(args, {-1.0f, 1, 3, 0.2f, 0.8f, 13.0f, 0, 1});
  return RunDescribedFrontEnd(
      kHollimereV10, args, a.max_flow, a.vis,
      SegmentSeededStep(estimate, a.wt_color, a.wt_grad, a.wt_smooth, a.ani, a.pass, a.med));
}

int HollimereFrontEndV11(int argc, const char* const* argv, const SegmentSeededCall& estimate) {
  const Arguments args(argc, argv);
  if (!args.Has(1)) {
    PrintFrontEndUsage(kHollimereV11, args.Program());
    return 0;
  }
  const float wt_smooth = args.Real(3, 13.0f, "wt_smooth");
  return RunDescribedFrontEnd(kHollimereV11, args, -1.0f, 1,
                              SegmentSeededStep(estimate, 0.2f, 0.8f, wt_smooth, 1, 3, 0));
}

int BrevikorFrontEnd(int argc, const char* const* argv, const PatchFlowCall& estimate) {
  const Arguments args(argc, argv);
  if (!args.Has(1)) {
    PrintFrontEndUsage(kBrevikor, args.Program());
    return 0;
  }
  const float smooth = args.Real(3, 10.0f, "smooth");
  return RunDescribedFrontEnd(
      kBrevikor, args, -1.0f, 1, [&](const ImageB& img1, const ImageB& img2, PairFlows& flows) {
        return estimate(img1, img2, flows[0].U, flows[0].V, 0.5f, 0.5f, smooth);
      });
}

int ZentharFrontEndV12(int argc, const char* const* argv, const FusionCall& estimate) {
  const Arguments args(argc, argv);
  if (!args.Has(1)) {
    PrintFrontEndUsage(kZentharV12, args.Program());
    return 0;
  }
  const float max_flow = args.Real(3, -1.0f, "maxflow");
  const int ani = args.Int(4, 1, "ani");
  const int pass = args.Int(5, 3, "pass");
  const float wt_color = args.Real(6, 0.1f, "wt_color");
  const float wt_grad = args.Real(7, 0.9f, "wt_grad");
  const float wt_smooth = args.Real(8, 6.0f, "wt_smooth");
  const float wt_fuse = args.Real(9, 1.0f, "wt_fuse");
  static_cast<void>(args.Int(10, 0, "med"));  // `med`: read and not used
  const int imode = args.Int(11, 0, "imode");
  const int omode = args.Int(12, 0, "omode");
  const float range = args.Real(13, 40.0f, "range");
  return RunDescribedFrontEnd(
      kZentharV12, args, max_flow, 1,
      [&](const ImageB& img1, const ImageB& img2, PairFlows& flows) {
        // Small grey sequences get no candidates.
        const int pair_imode = IsSmallPair(img1) && IsNearlyGrey(img1) ? 0 : imode;
        return estimate(img1, img2, flows[0].U, flows[0].V, wt_color, wt_grad, wt_smooth, wt_fuse,
                        pass, pass, pair_imode, omode, 1, ani, range, 0);
      });
}

int ZentharFrontEndV13(int argc, const char* const* argv, const FilteredFusionCall& estimate) {
  const Arguments args(argc, argv);
  if (!args.Has(1)) {
    PrintFrontEndUsage(kZentharV13, args.Program());
    return 0;
  }
  float wt_smooth = args.Real(3, 6.0f, "wt_smooth");
  // Truncated to an int window below: bounded so that the conversion is defined.
  const float range = args.Real(4, 40.0f, "range", -kMaxWindow, kMaxWindow);
  // The smoothness argument also sets the fusion weight: 1 below 6, wt_smooth - 5 from 6 on.
  if (wt_smooth < 1) wt_smooth = 1;
  const float wt_fuse = wt_smooth >= 6 ? wt_smooth - 5 : 1.0f;
  const int bound = static_cast<int>(range);
  return RunDescribedFrontEnd(
      kZentharV13, args, -1.0f, 1, [&](const ImageB& img1, const ImageB& img2, PairFlows& flows) {
        // Small pairs: three times the parsed smoothness, for this pair only, and no candidates.
        const bool small = IsSmallPair(img1);
        const float pair_smooth = small ? wt_smooth * 3 : wt_smooth;
        return estimate(img1, img2, flows[0].U, flows[0].V, kRatio, 0.1f, 0.9f, pair_smooth,
                        wt_fuse, 1, small ? 0 : 1, kEpsData, kEpsGradient, kEpsSmooth, 1, 4, 3,
                        -bound, bound, -bound, bound);
      });
}
