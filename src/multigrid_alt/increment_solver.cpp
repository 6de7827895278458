#include "multigrid_alt/increment_solver.h"

#include <cmath>
#include <iostream>
#include <opencv2/core.hpp>
#include <vector>

#include "multigrid_alt/linear_multigrid.h"
#include "multigrid_alt/point_kernels.h"

namespace {

// Relative change below which both increment components count as converged (compared in double).
constexpr double kStopTolerance = 0.005;
// The halving schedule's table T[i] = 2^i.
constexpr int kHalvingSteps = 10;
constexpr float kHalvingTable[kHalvingSteps] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512};

// One active data term with its residual variable Q and Bregman variable B (B only with the
// Bregman option; otherwise it counts as zero).
struct ActiveTerm {
  ImageF maps[kAltMapCount];  // the term's nine maps (AltMap indices), shared
  double weight = 0.0;
  ImageF q;
  ImageF b;
};

// The four components of a flow gradient: (u_x, u_y, v_x, v_y).
struct GradientField {
  ImageF c[4];
  explicit GradientField(int w, int h) {
    for (ImageF& image : c) image = ImageF(w, h);
  }
};

// g = G(u), G(v) with the forward-negated differences.
void ForwardGradient(const ImageF& u, const ImageF& v, GradientField& g) {
  DifferentiateForwardNegated(u, g.c[0], g.c[1], 0);
  DifferentiateForwardNegated(v, g.c[2], g.c[3], 0);
}

float Shrink(float z, double tau) {
  double m = std::fabs(z) - tau;
  if (!(m > 0)) m = 0;
  return static_cast<float>(z < 0 ? -m : m);
}

float Normaliser(IncrementNormaliser mode, const SolverParams& params) {
  const float data = static_cast<float>(params.DataWeight);
  const float gradient = static_cast<float>(params.GradientWeight);
  switch (mode) {
    case IncrementNormaliser::kSmallerActiveWeight:
      if (params.BrightnessOn != 0 && params.GradientOn != 0) {
        return params.GradientWeight > params.DataWeight ? data : gradient;
      }
      if (params.BrightnessOn != 0) return data;
      if (params.GradientOn != 0) return gradient;
      return 1.0f;
    case IncrementNormaliser::kNone:
      return 1.0f;
    case IncrementNormaliser::kLargerWeight:
      return params.DataWeight > params.GradientWeight ? data : gradient;
  }
  return 1.0f;
}

// The penalty parameters of the current outer and inner iteration: the data parameter theta and
// the smoothness parameter mu.
class Schedule {
 public:
  Schedule(const IncrementSolverOptions& options, float c, double alpha)
      : options_(options), c_(c), alpha_(alpha) {}

  void BeginOuter() {
    outer_ = 0;
    lambda_ = 65536.0 * (0.1 / c_);  // 4^8 (0.1 / c)
  }
  bool OuterRunning() const {
    return options_.schedule == IncrementSchedule::kHalving ? outer_ < kHalvingSteps
                                                            : lambda_ >= 0.1 / c_;
  }
  void EndOuter() {
    ++outer_;
    lambda_ *= 0.25;
  }
  int OuterCount() const { return outer_; }

  void BeginInner() {
    inner_ = 0;
    mu_ = 1024.0 * (0.01 / alpha_);  // 2^10 (0.01 / alpha)
  }
  bool InnerRunning() const {
    return options_.schedule == IncrementSchedule::kHalving ? inner_ < options_.inner_iterations
                                                            : mu_ >= 0.01 / alpha_;
  }
  void EndInner() {
    ++inner_;
    mu_ *= 0.5;
  }
  int InnerCount() const { return inner_; }

  double Theta() const {
    if (options_.schedule == IncrementSchedule::kContinuation) return lambda_;
    return (1.0 / kHalvingTable[outer_]) / c_;
  }
  double Mu() const {
    if (options_.schedule == IncrementSchedule::kContinuation) return mu_;
    return (1.0 / kHalvingTable[outer_]) / alpha_;
  }

 private:
  const IncrementSolverOptions& options_;
  float c_;
  double alpha_;
  int outer_ = 0;
  int inner_ = 0;
  double lambda_ = 0.0;
  double mu_ = 0.0;
};

// How the residual variables follow the present increment (rho = Ix du + Iy dv + It per term
// and pixel):
enum class ResidualUpdate {
  kPlain,              // Q = shrink(rho, w theta)              (no Bregman variables)
  kWithBregman,        // Q = shrink(rho + B, w theta)
  kAccumulateBregman,  // B = B + rho - Q, then Q = shrink(rho + B, w theta)
};
void UpdateResidualVariables(ResidualUpdate update, std::vector<ActiveTerm>& terms,
                             const FlowField& inc, double theta) {
  for (ActiveTerm& t : terms) {
    const double tau = t.weight * theta;
    for (int y = 0; y < inc.U.Height(); ++y) {
      const float* ix = t.maps[kAltIx].Row(y);
      const float* iy = t.maps[kAltIy].Row(y);
      const float* it = t.maps[kAltIt].Row(y);
      const float* du = inc.U.Row(y);
      const float* dv = inc.V.Row(y);
      float* q = t.q.Row(y);
      float* b = update != ResidualUpdate::kPlain ? t.b.Row(y) : nullptr;
      for (int x = 0; x < inc.U.Width(); ++x) {
        const float rho = ix[x] * du[x] + iy[x] * dv[x] + it[x];
        if (update == ResidualUpdate::kPlain) {
          q[x] = Shrink(rho, tau);
          continue;
        }
        if (update == ResidualUpdate::kAccumulateBregman) b[x] = b[x] + rho - q[x];
        q[x] = Shrink(rho + b[x], tau);
      }
    }
  }
}

// Isotropic shrinkage of the four gradient components, minus the entry gradient:
//   s = |W|;  s = 0: D = -G0;  else D = (W / s) max(s - tau, 0) - G0,
// tau = tau_s, times the edge weight where one is given.
void ShrinkGradient(const GradientField& w, const GradientField& g0, double tau_s,
                    const ImageF* edge, GradientField& d) {
  for (int y = 0; y < w.c[0].Height(); ++y) {
    const float* wr[4];
    const float* gr[4];
    float* dr[4];
    for (int k = 0; k < 4; ++k) {
      wr[k] = w.c[k].Row(y);
      gr[k] = g0.c[k].Row(y);
      dr[k] = d.c[k].Row(y);
    }
    const float* edge_row = edge != nullptr ? edge->Row(y) : nullptr;
    for (int x = 0; x < w.c[0].Width(); ++x) {
      const float s = std::sqrt(wr[0][x] * wr[0][x] + wr[1][x] * wr[1][x] + wr[2][x] * wr[2][x] +
                                wr[3][x] * wr[3][x]);
      if (s == 0.0f) {
        for (int k = 0; k < 4; ++k) dr[k][x] = -gr[k][x];
        continue;
      }
      const double tau = edge_row != nullptr ? tau_s * edge_row[x] : tau_s;
      double m = s - tau;
      if (!(m > 0)) m = 0;
      for (int k = 0; k < 4; ++k) dr[k][x] = static_cast<float>((wr[k][x] / s) * m - gr[k][x]);
    }
  }
}

// Rhs.U = S13 + Alpha Nux + Alpha Nuy - sum_t (Q_t - B_t) Ix_t;  Rhs.V likewise.
void BuildRightHandSide(const ImageF& s13, const ImageF& s23, const GradientField& n, double a,
                        const std::vector<ActiveTerm>& terms, bool bregman, FlowField& rhs) {
  for (int y = 0; y < s13.Height(); ++y) {
    const float* s13_row = s13.Row(y);
    const float* s23_row = s23.Row(y);
    const float* nux = n.c[0].Row(y);
    const float* nuy = n.c[1].Row(y);
    const float* nvx = n.c[2].Row(y);
    const float* nvy = n.c[3].Row(y);
    float* ru = rhs.U.Row(y);
    float* rv = rhs.V.Row(y);
    for (int x = 0; x < s13.Width(); ++x) {
      ru[x] = static_cast<float>(s13_row[x] + a * nux[x] + a * nuy[x]);
      rv[x] = static_cast<float>(s23_row[x] + a * nvx[x] + a * nvy[x]);
    }
    for (const ActiveTerm& t : terms) {
      const float* q = t.q.Row(y);
      const float* b = bregman ? t.b.Row(y) : nullptr;
      const float* ix = t.maps[kAltIx].Row(y);
      const float* iy = t.maps[kAltIy].Row(y);
      for (int x = 0; x < s13.Width(); ++x) {
        const float z = bregman ? q[x] - b[x] : q[x];
        ru[x] -= z * ix[x];
        rv[x] -= z * iy[x];
      }
    }
  }
}

// sqrt(sum (d - before)^2 / sum d^2) in single precision; NaN or infinite when d is zero.
float RelativeChange(const ImageF& d, const ImageF& before) {
  float change = 0.0f;
  float size = 0.0f;
  for (int y = 0; y < d.Height(); ++y) {
    const float* now = d.Row(y);
    const float* old = before.Row(y);
    for (int x = 0; x < d.Width(); ++x) {
      const float diff = now[x] - old[x];
      change += diff * diff;
      size += now[x] * now[x];
    }
  }
  return std::sqrt(change / size);
}

}  // namespace

void SolveIncrementAltWithOptions(const IncrementSolverOptions& options, const SolverParams& params,
                                  const AltDataTermRecord& terms, const ImageF& u, const ImageF& v,
                                  FlowField& increment) {
  const int w = u.Width();
  const int h = u.Height();
  const double alpha = params.SmoothWeight;
  const bool bregman = options.bregman;
  const bool per_inner_record = options.schedule == IncrementSchedule::kContinuation;
  const ImageF* edge =
      options.edge_weighted && params.Anisotropic != 0 ? &terms.EdgeWeight : nullptr;

  // Active terms, channels first; each holds its nine maps (shared handles).
  std::vector<ActiveTerm> active;
  auto add_term = [&](const ImageF(*maps)[3], const ImageF(*gradient_maps)[2], int index,
                      double weight) {
    ActiveTerm t;
    for (int m = 0; m < kAltMapCount; ++m) {
      t.maps[m] = maps != nullptr ? maps[m][index] : gradient_maps[m][index];
    }
    t.weight = weight;
    t.q = ImageF(w, h);
    if (bregman) t.b = ImageF(w, h);
    active.push_back(t);
  };
  if (params.BrightnessOn != 0) {
    for (int c = 0; c < terms.ChannelCount; ++c) {
      add_term(terms.ChannelMaps, nullptr, c, params.DataWeight);
    }
  }
  if (params.GradientOn != 0) {
    for (int k = 0; k < 2; ++k) add_term(nullptr, terms.GradientMaps, k, params.GradientWeight);
  }

  // Set-up: entry flow and its gradient, unweighted sums of the tensors, gradient of u + du.
  const ImageF u_in = u.Clone();
  const ImageF v_in = v.Clone();
  GradientField g0(w, h);
  ForwardGradient(u_in, v_in, g0);
  AltLevelRecord rec;
  rec.A11 = ImageF(w, h);
  rec.A12 = ImageF(w, h);
  rec.A22 = ImageF(w, h);
  rec.InvDet = ImageF(w, h);
  rec.Hx = 1.0;
  rec.Hy = 1.0;
  ImageF s13(w, h), s23(w, h);
  for (const ActiveTerm& t : active) {
    cv::add(rec.A11.Mat(), t.maps[kAltJ11].Mat(), rec.A11.Mat());
    cv::add(rec.A12.Mat(), t.maps[kAltJ12].Mat(), rec.A12.Mat());
    cv::add(rec.A22.Mat(), t.maps[kAltJ22].Mat(), rec.A22.Mat());
    cv::add(s13.Mat(), t.maps[kAltJ13].Mat(), s13.Mat());
    cv::add(s23.Mat(), t.maps[kAltJ23].Mat(), s23.Mat());
  }
  GradientField wgrad(w, h), bgrad(w, h), dgrad(w, h), ngrad(w, h);
  ImageF total_u(w, h), total_v(w, h), scratch(w, h);
  auto gradient_of_total_flow = [&]() {
    cv::add(u_in.Mat(), increment.U.Mat(), total_u.Mat());
    cv::add(v_in.Mat(), increment.V.Mat(), total_v.Mat());
    ForwardGradient(total_u, total_v, wgrad);
  };
  gradient_of_total_flow();
  FlowField rhs{ImageF(w, h), ImageF(w, h)};
  FlowField before{ImageF(w, h), ImageF(w, h)};

  const float c = Normaliser(options.normaliser, params);
  double tau_s = 0.0;
  auto update_record = [&](double theta, double mu) {
    tau_s = alpha * mu;
    rec.Alpha = theta / mu;
    ComputeInverseDeterminant(rec);
  };

  Schedule schedule(options, c, alpha);
  for (schedule.BeginOuter(); schedule.OuterRunning(); schedule.EndOuter()) {
    const double theta = schedule.Theta();
    if (!per_inner_record) update_record(theta, schedule.Mu());
    if (bregman) UpdateResidualVariables(ResidualUpdate::kWithBregman, active, increment, theta);
    for (schedule.BeginInner(); schedule.InnerRunning(); schedule.EndInner()) {
      if (!bregman) {
        UpdateResidualVariables(ResidualUpdate::kPlain, active, increment, theta);
        gradient_of_total_flow();
      }
      if (per_inner_record) update_record(theta, schedule.Mu());
      if (bregman) {
        for (int k = 0; k < 4; ++k) cv::add(wgrad.c[k].Mat(), bgrad.c[k].Mat(), wgrad.c[k].Mat());
      }
      ShrinkGradient(wgrad, g0, tau_s, edge, dgrad);
      // N of (D - b): backward-negated x differences of the x components, y of the y ones.
      for (int k = 0; k < 4; ++k) {
        cv::subtract(dgrad.c[k].Mat(), bgrad.c[k].Mat(), scratch.Mat());
        const bool x_component = k % 2 == 0;
        DifferentiateBackwardNegated(scratch, ngrad.c[k], ngrad.c[k], x_component ? 1 : 2);
      }
      BuildRightHandSide(s13, s23, ngrad, rec.Alpha, active, bregman, rhs);
      if (options.stop_test) {
        increment.U.Mat().copyTo(before.U.Mat());
        increment.V.Mat().copyTo(before.V.Mat());
      }
      SolveLinearMultigrid(rec, increment, rhs, options.multigrid_cycles);
      if (options.stop_test) {
        const float ru = RelativeChange(increment.U, before.U);
        const float rv = RelativeChange(increment.V, before.V);
        if (ru < kStopTolerance && rv < kStopTolerance) break;
      }
      if (bregman) {
        // b gains G(u + du) minus the shrunk gradient; B gains rho - Q, then Q follows.
        gradient_of_total_flow();
        for (int y = 0; y < h; ++y) {
          for (int k = 0; k < 4; ++k) {
            float* b = bgrad.c[k].Row(y);
            const float* d = dgrad.c[k].Row(y);
            const float* g = g0.c[k].Row(y);
            const float* wk = wgrad.c[k].Row(y);
            for (int x = 0; x < w; ++x) b[x] = b[x] - ((d[x] + g[x]) - wk[x]);
          }
        }
        UpdateResidualVariables(ResidualUpdate::kAccumulateBregman, active, increment, theta);
      }
    }
    if (options.report_counts) std::cout << "Inner " << schedule.InnerCount() << std::endl;
  }
  if (options.report_counts) std::cout << "Outter " << schedule.OuterCount() << std::endl;
}

void SolveIncrementAlt(const SolverParams& params, const AltDataTermRecord& terms, const ImageF& u,
                       const ImageF& v, FlowField& increment) {
  SolveIncrementAltWithOptions(IncrementSolverOptions(), params, terms, u, v, increment);
}
