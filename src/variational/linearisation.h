// Linearisation of the two data terms around the current flow (u, v).
//
// For one data channel (or one grey-gradient component, treated as an image of its own) at pixel
// (x, y), with target tx = x + u, ty = y + v (floats):
//   Ix = (first dx at (x, y) + second dx sampled at (tx, ty)) * 0.5
//   Iy = (first dy at (x, y) + second dy sampled at (tx, ty)) * 0.5
//   It = second value sampled at (tx, ty) - first value at (x, y)
// stored as floats; the motion tensor entries J11 = Ix Ix, J12 = Ix Iy, J22 = Iy Iy, J13 = Ix It,
// J23 = Iy It, J33 = It It go into the record's slots (DataTermSlot layout).
//
// A pixel is valid when |u| <= 1000 and |v| <= 1000 and 0 <= tx <= w - 1 and 0 <= ty <= h - 1.
// A non-finite u or v is never valid. An invalid pixel gets Ix = Iy = It = 0, so all six
// entries are 0 and the pixel has no data term.
//
// Only the slots of the terms switched on in params are written; ChannelCount, the spacings and
// the diffusion-tensor slots are never touched. The record's slots must already be sized (see each
// operation). Inputs outside the contract (unsized slots, flow and frames of different sizes,
// frames that are not 8-bit with 1 or 3 channels) get a message on standard error, a false result,
// and the record is left as it was.
#pragma once

#include <string>

#include "foundation/image.h"
#include "variational/level_records.h"

// The linearisation of the main road, from the level's prepared channels (SetUpLevelTerms).
// Brightness: every channel k < derivs.ChannelCount, sampled bicubically. Gradient: component c
// (0: FirstGrayDx/SecondGrayDx, 1: the y pair) with its own five-point derivatives (second
// derivatives of the grey frame). u, v: one-channel float flow of the level's size; the slots of
// the switched-on terms must have that size.
bool LineariseDataTerms(SolverParams params, const DerivativeSet& derivs, const ImageF& u,
                        const ImageF& v, DataTermRecord& record);

// Self-contained linearisation from the two 8-bit frames (1 or 3 channels, the size of u and v).
// Brightness channels as made by the level set-up; gradient components from the five-point
// derivatives of the 8-bit grey frames, normalised when normalise > 0 (Ix, Iy, It divided by
// max(sqrtf(Ix^2 + Iy^2), 0.001) at valid pixels). Each written slot is smoothed with a Gaussian of
// standard deviation sigma when sigma > 0. With Anisotropic, slots 30-32 receive the structure
// tensor of img1 (channel-maximum steering gradient, not clamped); slots 33-35 are the caller's.
bool LineariseDataTermsFromFrames(SolverParams params, const ImageB& img1, const ImageB& img2,
                                  const ImageF& u, const ImageF& v, DataTermRecord& record,
                                  float sigma, int normalise);

// Debug variant: brightness channel k is the stored byte channel k of each frame (no grey or
// difference conversion), sampled bilinearly, with Ix, Iy, It divided by the weight map read by
// ReadDebugWeightMap from `debug_folder` (resampled to the frame size); a pixel whose weight is 0
// or not finite gets zero tensors. Gradient term as LineariseDataTermsFromFrames, sampled
// bilinearly and never normalised; structure tensor from the grey frame. False (record
// untouched) when the weight map cannot be read.
bool LineariseDataTermsFromFramesDebugWeighted(SolverParams params, const ImageB& img1,
                                               const ImageB& img2, const ImageF& u, const ImageF& v,
                                               DataTermRecord& record, float sigma,
                                               const std::string& debug_folder);

// Bilinear variant for colour frames only: channels grey (cv::COLOR_BGR2GRAY as float),
// (G - R) * 0.5, (G - B) * 0.5; bilinear sampling; every pixel with a finite flow is linearised,
// targets outside the frame taking the clamped border samples. Gradient term from the grey frames,
// sampled bilinearly, not normalised; structure tensor from the grey first frame.
bool LineariseDataTermsFromFramesBilinear(SolverParams params, const ImageB& img1,
                                          const ImageB& img2, const ImageF& u, const ImageF& v,
                                          DataTermRecord& record, float sigma);

// Supersampled variant: frames img1_big, img2_big and flow u_big, v_big of W x H; Ix, Iy, It are
// formed at W x H (normalised in both terms when normalise > 0), reduced with cv::INTER_AREA to
// (W/2) x (H/2), Ix and Iy then doubled; the record's slots are (W/2) x (H/2). With Anisotropic the
// structure tensor comes from img1_level, the level's first frame of (W/2) x (H/2) (channel-maximum
// steering gradient, not clamped). img2_level and factor are not read (the reduction is always to
// half size).
bool LineariseDataTermsFromFramesSupersampled(SolverParams params, const ImageB& img1_big,
                                              const ImageB& img2_big, const ImageB& img1_level,
                                              const ImageB& img2_level, const ImageF& u_big,
                                              const ImageF& v_big, int factor,
                                              DataTermRecord& record, float sigma, int normalise);

// Enlarging variant, brightness term only: Ix, Iy, It formed at the frames' size w x h, enlarged
// with cv::INTER_CUBIC to 2w x 2h, Ix and Iy halved; the record's brightness slots are 2w x 2h.
// GradientOn and Anisotropic are not read.
bool LineariseDataTermsFromFramesAtSize(SolverParams params, const ImageB& img1, const ImageB& img2,
                                        const ImageF& u, const ImageF& v, DataTermRecord& record,
                                        float sigma);

// The data-term tools beside the linearisations, still reached through this header by their
// callers.
#include "variational/linearisation_variants.h"  // IWYU pragma: export
