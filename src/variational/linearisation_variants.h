// Data-term tools beside the linearisations (linearisation.h), which the program does not run: a
// border attenuation of the brightness term and the readers of two debug maps.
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
