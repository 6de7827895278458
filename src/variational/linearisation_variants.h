// The linearisations from the two frames and data-term tools beside the main road's linearisation
// (linearisation.h, whose contract holds for the linearisations here), which the program does not
// run: a border attenuation of the brightness term and the readers of two debug maps.
#pragma once

#include <string>

#include "foundation/image.h"
#include "variational/level_records.h"

// Weakens the brightness term in a border band where the flow is large. For every pixel with
// x < 20 or x > w - 20 or y < 20 or y > h - 20 (w, h = size of u):
//   m = sqrtf(u^2 + v^2),  g = 1 / (1 + exp(3 (m - 0.5))),  f = float(g^2),
// and the six brightness slots of every channel k < record.ChannelCount are multiplied by f there.
// The record's pictures are written in place (every sharer sees it); other slots are unchanged.
bool AttenuateBorderDataTerms(DataTermRecord& record, const ImageF& u, const ImageF& v);

// Reads "<folder>/[Weight][Venus].bin": int32 rows H, int32 columns W, then W*H float32 values in
// column order (all rows of column 0, then column 1, ...). The W x H map is resampled with
// cv::INTER_AREA into out, whose present size (one-channel float, non-empty) decides the result.
// False with a message on standard error, out untouched, when the file cannot be opened, the
// dimensions are not positive or too large, or the file is shorter than its header says.
bool ReadDebugWeightMap(const std::string& folder, ImageF& out);

// Reads "<folder>/<w>/VarianceDime<w>.bin" (w, h = size of img): int32 rows, int32 columns, then
// w*h float32 values in column order, stored into out (one-channel float of at least w x h).
// A header that does not match img prints "Error Read File!!" on standard output. Returns 0 when
// the values were stored, -1 otherwise (open failure, mismatched or implausible header, short
// file, out too small; a message in each case), out untouched.
int ReadDebugVarianceMap(const std::string& folder, const ImageB& img, ImageF& out);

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
