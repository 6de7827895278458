/*
 * Turns a flow into single numbers for comparison, by two routes. The drivers fill a DriverState,
 * whose params come from the weights and whose record is linearised from the frames at the flow.
 * The record energies then each call RecordEnergy with an EnergyParts that picks the terms.
 * RecordEnergy checks its inputs with EnergyInputsOk and sums per-pixel robust terms row by row.
 * The raw route works on the 8-bit frames directly: a bilinear colour cost through
 * MakeDataChannels, the grey-gradient cost and total variation, which EvaluateFlowEnergyTerms runs
 * one after another.
 */
#include "fusion/flow_energies.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "fusion/cost_maps.h"
#include "variational/anisotropic_operator.h"
#include "variational/isotropic.h"
#include "variational/level_setup.h"
#include "variational/linearisation.h"

namespace {

// Flow components at or above this value, or NaN, mark pixels that the bilinear cost skips.
constexpr float kUnknownFlow = 1000.0f;
// Smoothness values at or above this value are left out of the sums.
constexpr float kSmoothnessCap = 1000.0f;

// Which parts of the energy a record-energy call sums.
struct EnergyParts {
  bool brightness = false;
  bool gradient = false;
  bool smoothness = false;
  bool weighted = false;
};

// CoversGrid accepts pictures larger than the grid; HasGridSize below demands an exact size.
bool CoversGrid(const ImageF& image, int w, int h) {
  return !image.Empty() && image.Channels() == 1 && image.Width() >= w && image.Height() >= h;
}

bool HasGridSize(const ImageF& image, int w, int h) {
  return !image.Empty() && image.Channels() == 1 && image.Width() == w && image.Height() == h;
}

// Q of one motion tensor at (du, dv), in float, left to right as written in the header.
inline float QuadraticForm(const float* const* j, int x, float du, float dv) {
  return j[kJ11][x] * du * du + 2.0f * j[kJ12][x] * du * dv + j[kJ22][x] * dv * dv +
         2.0f * j[kJ13][x] * du + 2.0f * j[kJ23][x] * dv + j[kJ33][x];
}

inline float RobustDataValue(float q, double eps_squared) {
  const float clamped = q < 0 ? 0.0f : q;
  return static_cast<float>(std::sqrt(static_cast<double>(clamped) + eps_squared));
}

// Checks the pictures a record-energy call reads; prints and returns false when one is missing or
// of the wrong size.
bool EnergyInputsOk(const char* name, const DataTermRecord& record, const SolverParams& params,
                    const FlowField& flow, const FlowField& increment, const EnergyParts& parts,
                    int w, int h) {
  // The slots are checked against params, not parts, because the grid is taken from slot 0 or slot
  // 18 according to params. The check is the same whichever energy is asked for.
  bool ok = CoversGrid(increment.U, w, h) && CoversGrid(increment.V, w, h);
  if (params.BrightnessOn) {
    ok = ok && record.ChannelCount >= 1 && record.ChannelCount <= 3;
    for (int k = 0; ok && k < record.ChannelCount; ++k) {
      for (int e = kJ11; e <= kJ33; ++e) {
        ok = ok && HasGridSize(record.Slot[BrightnessSlot(static_cast<TensorEntry>(e), k)], w, h);
      }
    }
  }
  if (params.GradientOn) {
    // The +1 takes in the last slot of the second gradient component, so slots 18 to 29 are
    // checked.
    for (int s = kSlotGradJ11; ok && s <= kSlotGradJ33 + 1; ++s) {
      ok = HasGridSize(record.Slot[s], w, h);
    }
  }
  if (parts.smoothness) {
    // The smoothness values clamp their neighbours to the flow's size: flow and increment must
    // have one size.
    ok = ok && CoversGrid(flow.U, w, h) && HasGridSize(flow.V, flow.U.Width(), flow.U.Height()) &&
         HasGridSize(increment.U, flow.U.Width(), flow.U.Height()) &&
         HasGridSize(increment.V, flow.U.Width(), flow.U.Height());
    if (params.Anisotropic) {
      // The structure slots are checked against the flow's size, which the smoothness values
      // index, rather than against the grid.
      for (int s = kSlotStructXX; ok && s <= kSlotStructXY; ++s) {
        ok = CoversGrid(record.Slot[s], flow.U.Width(), flow.U.Height());
      }
    }
  }
  if (!ok) {
    std::cerr << name << ": record, flow or increment does not cover the " << w << " x " << h
              << " grid; nothing computed" << std::endl;
  }
  return ok;
}

// The one loop behind every record energy. `map`, when given, receives psi of every brightness
// channel (it is zeroed by the caller).
double RecordEnergy(const char* name, const DataTermRecord& record, const SolverParams& params,
                    const FlowField& flow, const FlowField& increment, const EnergyParts& parts,
                    ImageF* map) {
  // The grid comes from slot 0 when brightness is on, else from slot 18. With both terms off the
  // result is 0 and no pixel is visited, whatever parts asks for.
  int w = 0, h = 0;
  if (params.BrightnessOn) {
    w = record.Slot[0].Width();
    h = record.Slot[0].Height();
  } else if (params.GradientOn) {
    w = record.Slot[kSlotGradJ11].Width();
    h = record.Slot[kSlotGradJ11].Height();
  } else {
    return 0.0;
  }
  // An empty grid returns 0 with no message.
  if (w == 0 || h == 0) return 0.0;
  if (!EnergyInputsOk(name, record, params, flow, increment, parts, w, h)) return 0.0;
  if (map != nullptr && !CoversGrid(*map, w, h)) {
    std::cerr << name << ": the map must be one-channel float of at least " << w << " x " << h
              << "; nothing computed" << std::endl;
    return 0.0;
  }

  // A term is summed only when the call asks for it and params has it switched on.
  const bool brightness = parts.brightness && params.BrightnessOn;
  const bool gradient = parts.gradient && params.GradientOn;
  // With channels 0 the brightness row pointers are neither fetched nor read.
  const int channels = brightness ? record.ChannelCount : 0;
  const double eps_data_squared = params.EpsData * params.EpsData;
  const double eps_smooth_squared = params.EpsSmooth * params.EpsSmooth;
  const double data_weight = parts.weighted ? params.DataWeight : 1.0;
  const double gradient_weight = parts.weighted ? params.GradientWeight : 1.0;
  const double smooth_weight = parts.weighted ? params.SmoothWeight : 1.0;

  // Row pointers for at most 3 channels and 2 gradient components, six tensor entries each. These
  // bounds hold because EnergyInputsOk demands a ChannelCount from 1 to 3.
  const float* bright_rows[3][6];
  const float* grad_rows[2][6];
  double sum = 0.0;
  for (int y = 0; y < h; ++y) {
    const float* du_row = increment.U.Row(y);
    const float* dv_row = increment.V.Row(y);
    float* map_row = map != nullptr ? map->Row(y) : nullptr;
    for (int k = 0; k < channels; ++k) {
      for (int e = kJ11; e <= kJ33; ++e) {
        bright_rows[k][e] = record.Slot[BrightnessSlot(static_cast<TensorEntry>(e), k)].Row(y);
      }
    }
    if (gradient) {
      for (int c = 0; c < 2; ++c) {
        for (int e = kJ11; e <= kJ33; ++e) {
          grad_rows[c][e] = record.Slot[GradientSlot(static_cast<TensorEntry>(e), c)].Row(y);
        }
      }
    }
    for (int x = 0; x < w; ++x) {
      const float du = du_row[x];
      const float dv = dv_row[x];
      for (int k = 0; k < channels; ++k) {
        const float psi =
            RobustDataValue(QuadraticForm(bright_rows[k], x, du, dv), eps_data_squared);
        // Each weighted term is rounded to float before it enters the double sum.
        sum += static_cast<float>(data_weight * psi);
        // The map receives unweighted psi, summed over channels.
        if (map_row != nullptr) map_row[x] += psi;
      }
      if (gradient) {
        for (int c = 0; c < 2; ++c) {
          const float psi =
              RobustDataValue(QuadraticForm(grad_rows[c], x, du, dv), eps_data_squared);
          sum += static_cast<float>(gradient_weight * psi);
        }
      }
      if (parts.smoothness) {
        const float S =
            params.Anisotropic
                ? ComputeAnisotropicSmoothnessAt(record, flow.U, flow.V, increment.U, increment.V,
                                                 x, y)
                : ComputeIsotropicSmoothnessAt(flow.U, flow.V, increment.U, increment.V, x, y);
        // For example S = 1e6 with a small EpsSmooth gives s of about 1000, which fails the cap
        // and adds nothing.
        const float s = static_cast<float>(std::sqrt(static_cast<double>(S) + eps_smooth_squared));
        if (s < kSmoothnessCap) sum += static_cast<float>(smooth_weight * s);
      }
    }
  }
  return sum;
}

// The record, parameters and flow of the two drivers. Returns false (outputs to be zeroed) when
// the linearisation refuses the inputs.
struct DriverState {
  // Shared by the two drivers: params and record are filled in BuildDriverState, and flow receives
  // a float copy of (u, v). The increment is only sized there and is never written afterwards.
  SolverParams params;
  DataTermRecord record;
  FlowField flow;
  FlowField increment;
};

bool BuildDriverState(const char* name, const ImageB& frame1, const ImageB& frame2, const ImageF& u,
                      const ImageF& v, double data_weight, double gradient_weight,
                      double smooth_weight, double eps_data, double eps_gradient, double eps_smooth,
                      float sigma, int aniso, DriverState& state) {
  // The single-precision 0.01, compared in double.
  const double threshold = static_cast<double>(0.01f);
  SolverParams& params = state.params;
  params.DataWeight = data_weight;
  params.GradientWeight = gradient_weight;
  params.SmoothWeight = smooth_weight;
  params.EpsData = eps_data;
  params.EpsGradient = eps_gradient;
  params.EpsSmooth = eps_smooth;
  params.BrightnessOn = data_weight > threshold ? 1 : 0;
  params.GradientOn = gradient_weight > threshold ? 1 : 0;
  params.Anisotropic = aniso;

  const int w = frame1.Width();
  const int h = frame1.Height();
  // Only frame1's size is checked against the flow; frame2 is left to the linearisation.
  if (w == 0 || h == 0 || u.Width() != w || u.Height() != h || v.Width() != w || v.Height() != h) {
    std::cerr << name << ": frame1 and the flow must be non-empty and of one size; nothing computed"
              << std::endl;
    return false;
  }
  DataTermRecord& record = state.record;
  record.Hx = 1.0;
  record.Hy = 1.0;
  // ChannelCount is 0 with brightness off, so no brightness slots are sized and the energies read
  // none.
  record.ChannelCount = params.BrightnessOn ? frame1.Channels() : 0;
  // The min with 3 keeps the sizing within the three channel slots the record has.
  for (int k = 0; k < std::min(record.ChannelCount, 3); ++k) {
    for (int e = kJ11; e <= kJ33; ++e) {
      record.Slot[BrightnessSlot(static_cast<TensorEntry>(e), k)].EnsureSize(w, h);
    }
  }
  if (params.GradientOn) {
    for (int s = kSlotGradJ11; s <= kSlotGradJ33 + 1; ++s) record.Slot[s].EnsureSize(w, h);
  }
  if (aniso) {
    for (int s = kSlotStructXX; s <= kSlotStructXY; ++s) record.Slot[s].EnsureSize(w, h);
  }
  state.increment.U.EnsureSize(w, h);
  state.increment.V.EnsureSize(w, h);
  state.flow.U.EnsureSize(w, h);
  state.flow.V.EnsureSize(w, h);
  // convertTo writes a float copy into the state's own flow, so later work never touches the
  // caller's u and v.
  u.Mat().convertTo(state.flow.U.Mat(), CV_32F);
  v.Mat().convertTo(state.flow.V.Mat(), CV_32F);
  return LineariseDataTermsFromFrames(params, frame1, frame2, u, v, record, sigma, 0);
}

// An empty frame2 passes, so that the caller's zero-grid branch can clear the map.
bool RawFramesOk(const char* name, const ImageB& frame1, const ImageB& frame2) {
  if (frame2.Empty()) return true;
  const int n = frame2.Channels();
  if ((n != 1 && n != 3) || frame1.Width() != frame2.Width() ||
      frame1.Height() != frame2.Height() || frame1.Channels() != n) {
    std::cerr << name << ": frames must share one size and have 1 or 3 channels; nothing computed"
              << std::endl;
    return false;
  }
  return true;
}

}  // namespace

double ComputeFlowEnergy(const DataTermRecord& record, const SolverParams& params,
                         const FlowField& flow, const FlowField& increment) {
  EnergyParts parts;
  parts.brightness = parts.gradient = parts.smoothness = parts.weighted = true;
  return RecordEnergy("ComputeFlowEnergy", record, params, flow, increment, parts, nullptr);
}

double ComputeBrightnessEnergy(const DataTermRecord& record, const SolverParams& params,
                               const FlowField& flow, const FlowField& increment) {
  EnergyParts parts;
  parts.brightness = true;
  return RecordEnergy("ComputeBrightnessEnergy", record, params, flow, increment, parts, nullptr);
}

double ComputeGradientEnergy(const DataTermRecord& record, const SolverParams& params,
                             const FlowField& flow, const FlowField& increment) {
  EnergyParts parts;
  parts.gradient = true;
  return RecordEnergy("ComputeGradientEnergy", record, params, flow, increment, parts, nullptr);
}

double ComputeSmoothnessEnergy(const DataTermRecord& record, const SolverParams& params,
                               const FlowField& flow, const FlowField& increment) {
  EnergyParts parts;
  parts.smoothness = true;
  return RecordEnergy("ComputeSmoothnessEnergy", record, params, flow, increment, parts, nullptr);
}

double ComputeDataEnergyMap(const DataTermRecord& record, const SolverParams& params,
                            const FlowField& flow, const FlowField& increment, ImageF& map) {
  if (!map.Empty()) map.Mat().setTo(0);
  EnergyParts parts;
  parts.brightness = true;
  return RecordEnergy("ComputeDataEnergyMap", record, params, flow, increment, parts, &map);
}

void EvaluateFlowEnergies(double& total, double& brightness, double& gradient, double& smoothness,
                          const ImageB& frame1, const ImageB& frame2, const ImageF& u,
                          const ImageF& v, double data_weight, double gradient_weight,
                          double smooth_weight, double eps_data, double eps_gradient,
                          double eps_smooth, float sigma, int aniso) {
  // Zeroed first, so a refused record leaves every output at 0.
  total = brightness = gradient = smoothness = 0.0;
  DriverState state;
  if (!BuildDriverState("EvaluateFlowEnergies", frame1, frame2, u, v, data_weight, gradient_weight,
                        smooth_weight, eps_data, eps_gradient, eps_smooth, sigma, aniso, state)) {
    return;
  }
  // Each call validates its inputs again and makes its own full pass over the grid, so this costs
  // four passes.
  total = ComputeFlowEnergy(state.record, state.params, state.flow, state.increment);
  brightness = ComputeBrightnessEnergy(state.record, state.params, state.flow, state.increment);
  gradient = ComputeGradientEnergy(state.record, state.params, state.flow, state.increment);
  smoothness = ComputeSmoothnessEnergy(state.record, state.params, state.flow, state.increment);
}

void EvaluateDataEnergyMap(ImageF& map, const ImageB& frame1, const ImageB& frame2, const ImageF& u,
                           const ImageF& v, double data_weight, double gradient_weight,
                           double smooth_weight, double eps_data, double eps_gradient,
                           double eps_smooth, float sigma, int aniso) {
  // Unlike EvaluateFlowEnergies, a refused record leaves map untouched.
  DriverState state;
  if (!BuildDriverState("EvaluateDataEnergyMap", frame1, frame2, u, v, data_weight, gradient_weight,
                        smooth_weight, eps_data, eps_gradient, eps_smooth, sigma, aniso, state)) {
    return;
  }
  ComputeDataEnergyMap(state.record, state.params, state.flow, state.increment, map);
}

double ComputeBrightnessCostBilinear(const ImageF& u, const ImageF& v, const ImageB& frame1,
                                     const ImageB& frame2, ImageF& map) {
  constexpr const char* kName = "ComputeBrightnessCostBilinear";
  // The grid comes from frame2. RawFramesOk has already tied frame1 to frame2's size and channel
  // count.
  const int w = frame2.Width();
  const int h = frame2.Height();
  if (!RawFramesOk(kName, frame1, frame2)) return 0.0;
  if (w == 0 || h == 0) {
    if (!map.Empty()) map.Mat().setTo(0);
    return 0.0;
  }
  if (!CoversGrid(u, w, h) || !CoversGrid(v, w, h) || !CoversGrid(map, w, h)) {
    std::cerr << kName << ": flow and map must be one-channel float of at least " << w << " x " << h
              << "; nothing computed" << std::endl;
    return 0.0;
  }
  // Cleared only after validation, so a refused call leaves the map as it was.
  map.Mat().setTo(0);
  ImageF first[3];
  ImageF second[3];
  MakeDataChannels(frame1, first);
  MakeDataChannels(frame2, second);
  const int n = frame2.Channels();
  // The bounds are inclusive: a target exactly on the last column or row is still sampled.
  const float last_x = static_cast<float>(w - 1);
  const float last_y = static_cast<float>(h - 1);
  double sum = 0.0;
  for (int y = 0; y < h; ++y) {
    const float* u_row = u.Row(y);
    const float* v_row = v.Row(y);
    float* map_row = map.Row(y);
    for (int x = 0; x < w; ++x) {
      const float fu = u_row[x];
      const float fv = v_row[x];
      // Written as a negated < so that NaN components are skipped as well.
      if (!(fu < kUnknownFlow && fv < kUnknownFlow)) continue;
      const float tx = static_cast<float>(x) + fu;
      const float ty = static_cast<float>(y) + fv;
      // Negative targets leave here, so the int casts below act as floor.
      if (tx < 0 || tx > last_x || ty < 0 || ty > last_y) continue;
      // Worked case: X = 3.25, Y = 2.5 give x0 = 3, y0 = 2, fx = 0.25, fy = 0.5 and weights 0.375,
      // 0.125, 0.375, 0.125.
      const int x0 = static_cast<int>(tx);
      const int y0 = static_cast<int>(ty);
      // On the last column x0 = w - 1, so x1 clamps to it and fx is 0; the clamped neighbour then
      // gets zero weight.
      const int x1 = std::min(x0 + 1, w - 1);
      const int y1 = std::min(y0 + 1, h - 1);
      const float fx = tx - static_cast<float>(x0);
      const float fy = ty - static_cast<float>(y0);
      const double w00 = (1.0 - fx) * (1.0 - fy);
      const double w10 = fx * (1.0 - fy);
      const double w01 = (1.0 - fx) * fy;
      const double w11 = static_cast<double>(fx) * fy;
      // The map keeps the sum of the absolute differences over all channels at this pixel.
      for (int k = 0; k < n; ++k) {
        const float* row0 = second[k].Row(y0);
        const float* row1 = second[k].Row(y1);
        const double value = w00 * row0[x0] + w10 * row0[x1] + w01 * row1[x0] + w11 * row1[x1];
        const double d = std::fabs(value - first[k].Row(y)[x]);
        sum += d;
        map_row[x] = static_cast<float>(map_row[x] + d);
      }
    }
  }
  return sum;
}

double ComputeTotalVariation(const ImageF& u, const ImageF& v, const ImageB& /*frame1*/,
                             const ImageB& frame2) {
  // Only frame2's size is used; frame1 is never read.
  return AccumulateSmoothnessCost(u, v, frame2.Width(), frame2.Height(), nullptr);
}

void EvaluateFlowEnergyTerms(double& data_out, double& gradient_out, double& tv_out,
                             const ImageB& frame1, const ImageB& frame2, const ImageF& u,
                             const ImageF& v, ImageF& data_map, ImageF& gradient_map) {
  // The three costs are independent; each fills its own map or result.
  data_out = ComputeBrightnessCostBilinear(u, v, frame1, frame2, data_map);
  gradient_out = ComputeGrayGradientCost(u, v, frame1, frame2, gradient_map);
  tv_out = ComputeTotalVariation(u, v, frame1, frame2);
}
