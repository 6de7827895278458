// Work records of one pyramid level of the variational solver.
//
// The level set-up fills a DerivativeSet (data channels of both frames and their derivatives) and
// a DataTermRecord (the linearised model: 36 one-channel float pictures in the DataTermSlot
// layout plus the grid spacings); the kernels read those together with SolverParams (scalar
// parameters of the energy) and a WeightTriple (per-pixel term weights).
//
// The records own nothing but image handles. Copying a record is member-wise: the copy shares
// every picture with its source (writing a pixel through either is seen by both), while
// EnsureSize on a handle of the copy with another size detaches only the copy. Every picture is a
// one-channel 32-bit float Image; within one record all pictures that exist share one size.
#pragma once

#include <cstdint>

#include "foundation/image.h"

// Scalar parameters of the energy of one level. A plain value record (aggregate); the builders
// write every field they use. A weight of -1 means "use the per-pixel WeightTriple picture".
struct SolverParams {
  double DataWeight = 0.0;      // brightness-constancy weight, or -1
  double GradientWeight = 0.0;  // gradient-constancy weight, or -1
  double SmoothWeight = 0.0;    // smoothness weight, or -1
  // Steepness of the exponential blend between the two data terms; read only by the scalar-weight
  // kernels (> 0 or NaN selects the blended data terms).
  double BlendBeta = 0.0;
  double EpsData = 0.0;      // epsilon of the brightness penaliser 1/sqrt(Q + eps^2)
  double EpsGradient = 0.0;  // epsilon of the gradient penaliser
  double EpsSmooth = 0.0;    // epsilon of the smoothness penaliser
  int32_t BrightnessOn = 0;  // non-zero: brightness term prepared, linearised and solved
  int32_t GradientOn = 0;    // non-zero: gradient term prepared, linearised and solved
  // Non-zero: anisotropic smoothness steered by the diffusion tensor (slots 30-35 exist);
  // zero: isotropic smoothness.
  int32_t Anisotropic = 0;
};

// Data channels of both frames of a level and their derivatives. Only the first ChannelCount
// entries of each array are filled (channel 0 grey; for colour frames 1 and 2 the two colour
// differences); the channel pictures exist only with the brightness term on, the four grey
// gradients only with the gradient term on. Gradient component 0 is the pair
// (FirstGrayDx, SecondGrayDx), component 1 the pair (FirstGrayDy, SecondGrayDy).
struct DerivativeSet {
  // Every handle empty; ChannelCount 0 until the channel preparation sets it.
  DerivativeSet();
  // Releases the handles in the reverse order of the fields.
  ~DerivativeSet();
  DerivativeSet(const DerivativeSet&) = default;
  DerivativeSet& operator=(const DerivativeSet&) = default;

  int32_t ChannelCount;  // 1 or 3: the first frame's channel count
  ImageF FirstChannel[3];
  ImageF SecondChannel[3];
  ImageF FirstChannelDx[3];  // five-point x-derivative of FirstChannel[k]
  ImageF FirstChannelDy[3];
  ImageF SecondChannelDx[3];
  ImageF SecondChannelDy[3];
  ImageF FirstGrayDx;  // derivatives of the 8-bit grey version of each frame
  ImageF FirstGrayDy;
  ImageF SecondGrayDx;
  ImageF SecondGrayDy;
};

// The entries of a motion tensor, the outer product of (Ix, Iy, It) with itself.
enum TensorEntry : int {
  kJ11 = 0,  // Ix * Ix
  kJ12 = 1,  // Ix * Iy
  kJ22 = 2,  // Iy * Iy
  kJ13 = 3,  // Ix * It
  kJ23 = 4,  // Iy * It
  kJ33 = 5,  // It * It
};

// Slot map of DataTermRecord::Slot.
//   slots 0-17:  brightness channel k (0..2): entry e at 3 * e + k   (J11 at k, J12 at 3 + k, ...)
//   slots 18-29: grey-gradient component c (0: x, 1: y): entry e at 18 + 2 * e + c
//   slots 30-32: structure tensor of the first frame Ixx = gx*gx, Iyy = gy*gy, Ixy = gx*gy
//   slots 33-35: diffusion tensor D11 = (Iyy + 50) / T, D22 = (Ixx + 50) / T and the doubled
//                off-diagonal 2*D12 = -2 * Ixy / T, with T = Ixx + Iyy + 100
enum DataTermSlot : int {
  kSlotJ11 = 0,
  kSlotJ12 = 3,
  kSlotJ22 = 6,
  kSlotJ13 = 9,
  kSlotJ23 = 12,
  kSlotJ33 = 15,
  kSlotGradJ11 = 18,
  kSlotGradJ12 = 20,
  kSlotGradJ22 = 22,
  kSlotGradJ13 = 24,
  kSlotGradJ23 = 26,
  kSlotGradJ33 = 28,
  kSlotStructXX = 30,
  kSlotStructYY = 31,
  kSlotStructXY = 32,
  kSlotDiffusion11 = 33,
  kSlotDiffusion22 = 34,
  kSlotDiffusion12x2 = 35,
  kSlotCount = 36,
};

// Slot of tensor entry `entry` of brightness channel k (0..2).
constexpr int BrightnessSlot(TensorEntry entry, int k) { return 3 * entry + k; }
// Slot of tensor entry `entry` of grey-gradient component c (0..1).
constexpr int GradientSlot(TensorEntry entry, int c) { return kSlotGradJ11 + 2 * entry + c; }

// Linearised model of one grid. Which slots exist (all others stay empty handles):
//   brightness entries of channels k < ChannelCount: brightness term on;
//   slots 18-29: gradient term on;  slots 30-35: anisotropic smoothness.
struct DataTermRecord {
  // All 36 slots empty; ChannelCount 0 and spacings 1.0 until the set-up (or the multigrid
  // hierarchy builder) sets them.
  DataTermRecord();
  // Releases the slots in reverse slot order.
  ~DataTermRecord();
  DataTermRecord(const DataTermRecord&) = default;
  DataTermRecord& operator=(const DataTermRecord&) = default;

  // Brightness channels whose slots are in use (1 or 3); 0 with the brightness term off.
  int32_t ChannelCount;
  ImageF Slot[kSlotCount];
  double Hx;  // horizontal grid spacing: 1.0 on the working level, larger on coarser grids
  double Hy;  // vertical grid spacing
};

// Per-pixel weights of the brightness term, the gradient term and the smoothness term.
struct WeightTriple {
  // Three empty handles.
  WeightTriple();
  // Releases them in reverse order.
  ~WeightTriple();
  WeightTriple(const WeightTriple&) = default;
  WeightTriple& operator=(const WeightTriple&) = default;

  ImageF DataWeight;
  ImageF GradientWeight;
  ImageF SmoothWeight;
};
