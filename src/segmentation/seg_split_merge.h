// Refining a segmentation with a second labelling of the same frame: cutting every patch into
// the parts that carry one value of the second labelling, and merging the small parts back.
//
// Both take a list of disjoint patches inside the frame, one-channel int32 label images of the
// frame's size, and leave their result in out_patches / out_labels as BuildSegPatches leaves it
// (ids 0 .. N-1 written into out_labels, which the caller allocates). Anything else is refused
// with a message and false, outputs untouched.
#pragma once

#include "foundation/image.h"
#include "segmentation/seg_patch.h"

// Cuts patch after patch, in list order: the pixels of a patch (in their order) that carry one
// value of split_labels form one part; parts are numbered in order of first appearance, patch by
// patch, and never cross patches. Then rebuilds out_patches from out_labels. Pixels that no
// patch covers keep their out_labels values (which must not be negative) and take part in the
// rebuild: a kept value equal to a part's id joins that part.
[[nodiscard]] bool SplitSegPatchesByLabels(const SegPatchList& patches, const ImageI& split_labels,
                                           SegPatchList& out_patches, const ImageI& out_labels);

// The patches must cover every pixel (an uncovered one would pose as part 0). Cuts as above,
// then for up to max_passes passes merges, for every patch of two or more parts,
// its smallest part (the first on ties) when it has at most min_size pixels: into the neighbour
// part that shares more than 80 % of its own boundary with it if that is not already the
// largest neighbour, else into the largest neighbour. Neighbours are found over the small part's
// boundary pixels, the first of the eight neighbours (N, S, W, E, NW, NE, SW, SE) in the frame
// that belongs to another part with the same region_labels value. One merge per patch and pass;
// prints "pass: %d" after each pass and stops after a pass without a merge. The output is the
// merged labelling renumbered in raster order of first appearance.
[[nodiscard]] bool MergeSegPatches(const SegPatchList& patches, const ImageI& region_labels,
                                   const ImageI& split_labels, SegPatchList& out_patches,
                                   const ImageI& out_labels, int max_passes, int min_size);
