// Per-level set-up of the variational energy: the data channels of both frames and their
// derivatives, the sized motion-tensor slots, and the structure and diffusion tensors of the first
// frame that steer the anisotropic smoothness term.
//
// Frames are 8-bit Images of one size with 1 or 3 channels (3 = blue, green, red bytes), at least
// 3 x 3 pixels (the five-point derivative needs two mirrored samples per border). Frames outside
// that contract are rejected at the entry: a message on standard error, a false result, and the
// records are left as they were.
//
// Data channels of a frame (32-bit float, one picture per channel):
//   3 channels: 0: grey = 0.114 B + 0.587 G + 0.2989 R (formed in double, rounded to float; the
//                  weights do not sum to 1),
//               1: (G - B) * 0.25,  2: (G - R) * 0.25 (differences of the integer bytes);
//   1 channel:  0: the byte value.
// Gradient-constancy input: the 8-bit grey frame (cv::COLOR_BGR2GRAY for colour, a copy
// otherwise); its five-point x and y derivatives are the four grey-gradient pictures.
//
// Steering gradient (gx, gy) of the first frame, from which the structure tensor
// Ixx = gx*gx, Iyy = gy*gy, Ixy = gx*gy (slots 30-32, not smoothed) is formed: see
// SteeringGradient. Diffusion tensor (slots 33-35), with T = Ixx + Iyy + 100 held as a float:
//   D11 = (Iyy + 50) / T,  D22 = (Ixx + 50) / T,  2*D12 = -(2 Ixy) / T
// (uniform frames give D11 = D22 = 0.5, 2*D12 = 0).
#pragma once

#include "foundation/image.h"
#include "variational/level_records.h"

// How the steering gradient of the first frame is taken.
enum class SteeringGradient {
  // Colour: each stored channel (B, G, R as floats) is differentiated; per pixel gx is the
  // x-derivative of largest magnitude in channel order B, G, R (a later channel wins only when
  // strictly larger), gy is chosen the same way independently; then a component whose magnitude
  // exceeds 50 is scaled to magnitude 50 with its sign kept.
  kMaxChannelClamped,
  // As above without the clamp at 50.
  kMaxChannel,
  // Five-point derivatives of the 8-bit grey frame (cv::COLOR_BGR2GRAY for colour).
  kGrey,
};
// One-channel frames use the five-point derivatives of their 8-bit copy in every mode (no clamp).

// Returns true when img1 and img2 are 8-bit, non-empty, of one size, at least 3 x 3, with equal
// channel counts of 1 or 3; otherwise writes "<caller>: ..." to standard error and returns false.
bool CheckLevelFrames(const ImageB& img1, const ImageB& img2, const char* caller);

// Fills params (weights -1, both terms on, the three epsilons, Anisotropic = anisotropic;
// BlendBeta untouched), sizes the record's slots (the six brightness entries of every channel of
// img1, slots 18-29, and with anisotropic slots 30-32; fresh zeroed pictures unless a slot already
// has the level's size), sets ChannelCount = img1's channel count and spacings 1.0, fills derivs
// with PrepareDataChannels and, with anisotropic, the diffusion tensor. False (and nothing
// touched) when the frames are outside the contract.
bool SetUpLevelTerms(const ImageB& img1, const ImageB& img2, double epsData, double epsGradient,
                     double epsSmooth, int anisotropic, SolverParams& params, DerivativeSet& derivs,
                     DataTermRecord& record);

// Fills derivs from the two frames: ChannelCount; with BrightnessOn the channels of both frames
// and their five-point derivatives (sized here); with GradientOn the four grey-gradient pictures
// (sized here). With Anisotropic writes the structure tensor (kMaxChannelClamped) into slots
// 30-32 of record, which must already have the frames' size. Nothing else of record is touched.
// False (and nothing touched) for frames outside the contract or unsized structure slots.
bool PrepareDataChannels(SolverParams params, const ImageB& img1, const ImageB& img2,
                         DerivativeSet& derivs, DataTermRecord& record);

// Sizes slots 33-35 to (width of slot 30, height of slot 31) and fills them from slots 30-32.
// False with a message (nothing written) when slots 30-32 are empty or of different sizes.
bool ComputeDiffusionTensor(DataTermRecord& record);

// Writes the structure tensor of `frame` (steering gradient by `mode`) into slots 30-32 of record,
// which must have the frame's size. Frames are not checked here: callers check them first.
void FillStructureTensor(const ImageB& frame, SteeringGradient mode, DataTermRecord& record);

// The data channels of `frame` (table above) into channels[0 .. channel count - 1], each sized to
// the frame here. Frames are not checked here: callers check them first.
void MakeDataChannels(const ImageB& frame, ImageF channels[3]);

// The 8-bit grey version of `frame` (cv::COLOR_BGR2GRAY for 3 channels, a copy for 1) into grey,
// sized here.
void MakeGreyFrame(const ImageB& frame, ImageB& grey);
