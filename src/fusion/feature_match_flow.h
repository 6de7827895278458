// Sparse flow from feature matches between two frames.
//
// Features of both frames are detected and described by the SIFT kit; each feature of the first
// frame is matched to its nearest neighbour in the second frame's kd-tree when the nearest is
// clearly closer than the second nearest. The sparse flow holds a fill value everywhere except at
// the pixels of matched features, which hold the displacement to the match.
//
// Frames are 8-bit Images of 1 or 3 channels (4 also works). The steps that handle the kit's
// feature arrays are declared in feature_match_steps.h; a second route, which nothing on the main
// road uses, in feature_match_variants.h.
#pragma once

#include "foundation/image.h"

// Sparse flow from img1 to img2 into su, sv (caller-allocated one-channel float pictures of at
// least img1's size). su and sv are zeroed, then set to `fill` over img1's width and height; at
// every matched feature f of img1 (match m in img2) the pixel ((int)(f.x + 0.5), (int)(f.y + 0.5))
// receives (float)(m.x - f.x), (float)(m.y - f.y); a later feature on the same pixel wins.
// show > 0 draws the matches on the two frames stacked and shows them for a second in the debug
// window "Matches" (when debug windows are on). Frames that are empty or not 8-bit, or sparse
// pictures smaller than img1, get a message on standard error and nothing is written.
void ComputeFeatureMatchFlow(const ImageB& img1, const ImageB& img2, ImageF& su, ImageF& sv,
                             float fill, int show);
