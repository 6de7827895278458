// Solves of the linear multigrid family that no running path reaches: the flow-coupled solve,
// the solve from weighted term coefficients and the single-grid solve.
#include "multigrid_alt/linear_multigrid.h"

namespace {

// dst = (float)(dst + weight * src) per pixel.
void AccumulateWeighted(ImageF& dst, const ImageF& src, double weight) {
  // The loop bounds come from dst, so src must be at least as large. Each sum is formed in double
  // and then stored as float.
  for (int y = 0; y < dst.Height(); ++y) {
    float* d = dst.Row(y);
    const float* s = src.Row(y);
    for (int x = 0; x < dst.Width(); ++x) d[x] = static_cast<float>(d[x] + weight * s[x]);
  }
}

// The finest record of X's size with the scalar weights of `params`, and the weighted sums of
// J13 and J23 as the right-hand side.
void BuildWeightedSystem(const SolverParams& params, const AltDataTermRecord& terms, int w, int h,
                         AltLevelRecord* record, FlowField* rhs) {
  record->A11 = ImageF(w, h);
  record->A12 = ImageF(w, h);
  record->A22 = ImageF(w, h);
  record->InvDet = ImageF(w, h);
  // Spacing 1 on the finest grid; the coefficient images and both right-hand side images are
  // summed into by add_term.
  record->Alpha = params.SmoothWeight;
  record->Hx = 1.0;
  record->Hy = 1.0;
  *rhs = FlowField{ImageF(w, h), ImageF(w, h)};
  // Each term adds its weighted J11, J12 and J22 to the coefficients and its J13 and J23 to R.
  auto add_term = [&](const ImageF* const maps[kAltMapCount], double weight) {
    AccumulateWeighted(record->A11, *maps[kAltJ11], weight);
    AccumulateWeighted(record->A12, *maps[kAltJ12], weight);
    AccumulateWeighted(record->A22, *maps[kAltJ22], weight);
    AccumulateWeighted(rhs->U, *maps[kAltJ13], weight);
    AccumulateWeighted(rhs->V, *maps[kAltJ23], weight);
  };
  if (params.BrightnessOn != 0) {
    // Each colour channel enters with DataWeight, and the two gradient components below enter with
    // GradientWeight.
    for (int c = 0; c < terms.ChannelCount; ++c) {
      const ImageF* maps[kAltMapCount];
      for (int m = 0; m < kAltMapCount; ++m) maps[m] = &terms.ChannelMaps[m][c];
      add_term(maps, params.DataWeight);
    }
  }
  if (params.GradientOn != 0) {
    for (int k = 0; k < 2; ++k) {
      const ImageF* maps[kAltMapCount];
      for (int m = 0; m < kAltMapCount; ++m) maps[m] = &terms.GradientMaps[m][k];
      add_term(maps, params.GradientWeight);
    }
  }
}

// rhs -= alpha * sum over the existing 4-neighbours of (f_n - f), the sum formed in float.
void SubtractSmoothness(const ImageF& f, double alpha, ImageF& rhs) {
  const int w = f.Width();
  const int h = f.Height();
  for (int y = 0; y < h; ++y) {
    const float* row = f.Row(y);
    // Border rows and columns sum only over the neighbours they have, so a corner pixel uses two.
    // A constant f gives a zero sum and leaves rhs unchanged.
    const float* up = y > 0 ? f.Row(y - 1) : nullptr;
    const float* down = y < h - 1 ? f.Row(y + 1) : nullptr;
    float* out = rhs.Row(y);
    for (int x = 0; x < w; ++x) {
      float sum = 0.0f;
      if (x > 0) sum += row[x - 1] - row[x];
      if (x < w - 1) sum += row[x + 1] - row[x];
      if (up != nullptr) sum += up[x] - row[x];
      if (down != nullptr) sum += down[x] - row[x];
      out[x] = static_cast<float>(out[x] - alpha * sum);
    }
  }
}

}  // namespace

void SolveLinearMultigridWithFlow(AltLevelRecord& finest, const ImageF& u, const ImageF& v,
                                  FlowField& x, const FlowField& r, int /*unused*/) {
  const FlowField flow{u, v};
  AltMultigridLists lists;
  BuildAltMultigridLists(finest, &flow, x, r, false, &lists);
  // The options are fixed to one V-cycle with one pre- and one post-sweep.
  RunAltMultigridCycle(lists.GridCount() - 1, {AltCycleKind::kCorrectionWithFlow, 1, 1, 1}, lists);
}

void SolveLinearMultigridFromCoefficients(const SolverParams& params,
                                          const AltDataTermRecord& terms, const ImageF& u,
                                          const ImageF& v, FlowField& x) {
  AltLevelRecord record;
  FlowField rhs;
  BuildWeightedSystem(params, terms, x.U.Width(), x.U.Height(), &record, &rhs);
  // The multigrid build computes this InvDet a second time, together with the coarser ones.
  ComputeInverseDeterminant(record);
  SolveLinearMultigridWithFlow(record, u, v, x, rhs, 2);
}

void SolveLinearSingleGrid(const SolverParams& params, const AltDataTermRecord& terms,
                           const ImageF& u, const ImageF& v, FlowField& x) {
  AltLevelRecord record;
  FlowField rhs;
  BuildWeightedSystem(params, terms, x.U.Width(), x.U.Height(), &record, &rhs);
  // Here the flow's smoothness force goes into the right-hand side, and plain sweeps replace the
  // flow-coupled relaxation.
  SubtractSmoothness(u, record.Alpha, rhs.U);
  SubtractSmoothness(v, record.Alpha, rhs.V);
  ComputeInverseDeterminant(record);
  // InvDet must be filled before the sweeps. The 50 sweeps start from whatever X already holds.
  for (int i = 0; i < 50; ++i) RelaxRedBlack(record, x, rhs);
}
