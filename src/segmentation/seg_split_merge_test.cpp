#include "segmentation/seg_split_merge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Rows = std::vector<std::vector<int>>;

ImageI LabelsFromRows(const Rows& rows) {
  ImageI labels(static_cast<int>(rows[0].size()), static_cast<int>(rows.size()), 1);
  for (int y = 0; y < labels.Height(); ++y) {
    for (int x = 0; x < labels.Width(); ++x) labels.Row(y)[x] = rows[y][x];
  }
  return labels;
}

Rows RowsOf(const ImageI& labels) {
  Rows rows(labels.Height(), std::vector<int>(labels.Width()));
  for (int y = 0; y < labels.Height(); ++y) {
    for (int x = 0; x < labels.Width(); ++x) rows[y][x] = labels.Row(y)[x];
  }
  return rows;
}

SegPatchList PatchesFromRows(const Rows& rows) {
  SegPatchList patches;
  EXPECT_TRUE(BuildSegPatches(LabelsFromRows(rows), patches));
  return patches;
}

// Two patches (left, right); the second labelling cuts both along one row with the same values
// on either side: four parts, never crossing the patches, numbered patch by patch.
TEST(SegSplitMergeTest, SplitCutsWithinPatches) {
  const SegPatchList patches = PatchesFromRows({{0, 0, 1, 1},  //
                                                {0, 0, 1, 1},  //
                                                {0, 0, 1, 1}});
  const ImageI split = LabelsFromRows({{4, 4, 4, 4},  //
                                       {9, 9, 9, 9},  //
                                       {9, 9, 9, 9}});
  SegPatchList out;
  ImageI out_labels(4, 3, 1);
  ASSERT_TRUE(SplitSegPatchesByLabels(patches, split, out, out_labels));
  EXPECT_EQ(RowsOf(out_labels), (Rows{{0, 0, 2, 2}, {1, 1, 3, 3}, {1, 1, 3, 3}}));
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[3]->pixels, (PointList{{2, 1}, {3, 1}, {2, 2}, {3, 2}}));
  EXPECT_EQ(out[0]->boundary, (PointList{{0, 0}, {1, 0}}));

  // A constant second labelling gives the patches back.
  ASSERT_TRUE(SplitSegPatchesByLabels(
      patches, LabelsFromRows({{3, 3, 3, 3}, {3, 3, 3, 3}, {3, 3, 3, 3}}), out, out_labels));
  EXPECT_EQ(RowsOf(out_labels), (Rows{{0, 0, 1, 1}, {0, 0, 1, 1}, {0, 0, 1, 1}}));
}

// Splitting off a small square inside each patch and merging with the patches as the region
// bound gives the patches back: one merge per patch in pass 0, none in pass 1.
TEST(SegSplitMergeTest, SplitThenMergeRoundTrip) {
  const Rows original = {{0, 0, 0, 0, 1, 1, 1, 1},  //
                         {0, 0, 0, 0, 1, 1, 1, 1},  //
                         {0, 0, 0, 0, 1, 1, 1, 1},  //
                         {0, 0, 0, 0, 1, 1, 1, 1}};
  const SegPatchList patches = PatchesFromRows(original);
  const ImageI regions = LabelsFromRows(original);
  const ImageI split = LabelsFromRows({{0, 0, 0, 0, 0, 0, 0, 0},  //
                                       {0, 5, 5, 0, 0, 0, 5, 0},  //
                                       {0, 5, 5, 0, 0, 0, 5, 0},  //
                                       {0, 0, 0, 0, 0, 0, 0, 0}});
  SegPatchList cut;
  ImageI cut_labels(8, 4, 1);
  ASSERT_TRUE(SplitSegPatchesByLabels(patches, split, cut, cut_labels));
  EXPECT_EQ(cut.size(), 4u);

  SegPatchList out;
  ImageI out_labels(8, 4, 1);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(MergeSegPatches(patches, regions, split, out, out_labels, 10, 4));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "pass: 0\npass: 1\n");
  EXPECT_EQ(RowsOf(out_labels), original);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1]->pixels.size(), 16u);
}

// The merge target: the neighbour sharing more than 80 % of its own boundary with the small part
// wins over the largest neighbour; otherwise, or when the region labels keep it apart, the
// largest neighbour takes the small part. A = 0, M (the small part) = 1, L = 2.
TEST(SegSplitMergeTest, MergeTargetRule) {
  const struct {
    const char* name;
    Rows split;
    Rows regions;
    Rows expected;
  } cases[] = {
      {"M shares 6 of A's 5 boundary pixels: A",
       {{0, 0, 0, 1, 2, 2, 2, 2},
        {0, 0, 0, 1, 2, 2, 2, 2},
        {0, 0, 0, 1, 2, 2, 2, 2},
        {1, 1, 1, 1, 2, 2, 2, 2},
        {2, 2, 2, 2, 2, 2, 2, 2}},
       Rows(5, std::vector<int>(8, 0)),
       {{0, 0, 0, 0, 1, 1, 1, 1},
        {0, 0, 0, 0, 1, 1, 1, 1},
        {0, 0, 0, 0, 1, 1, 1, 1},
        {0, 0, 0, 0, 1, 1, 1, 1},
        {1, 1, 1, 1, 1, 1, 1, 1}}},
      {"M shares 2 of A's 5: the largest, L",
       {{0, 0, 0, 1, 2, 2, 2, 2},
        {0, 0, 0, 1, 2, 2, 2, 2},
        {0, 0, 0, 1, 2, 2, 2, 2},
        {2, 2, 2, 2, 2, 2, 2, 2},
        {2, 2, 2, 2, 2, 2, 2, 2}},
       Rows(5, std::vector<int>(8, 0)),
       {{0, 0, 0, 1, 1, 1, 1, 1},
        {0, 0, 0, 1, 1, 1, 1, 1},
        {0, 0, 0, 1, 1, 1, 1, 1},
        {1, 1, 1, 1, 1, 1, 1, 1},
        {1, 1, 1, 1, 1, 1, 1, 1}}},
      {"A in another region: L",
       {{0, 0, 0, 1, 2, 2, 2, 2},
        {0, 0, 0, 1, 2, 2, 2, 2},
        {0, 0, 0, 1, 2, 2, 2, 2},
        {1, 1, 1, 1, 2, 2, 2, 2},
        {2, 2, 2, 2, 2, 2, 2, 2}},
       {{7, 7, 7, 0, 0, 0, 0, 0},
        {7, 7, 7, 0, 0, 0, 0, 0},
        {7, 7, 7, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0, 0, 0}},
       {{0, 0, 0, 1, 1, 1, 1, 1},
        {0, 0, 0, 1, 1, 1, 1, 1},
        {0, 0, 0, 1, 1, 1, 1, 1},
        {1, 1, 1, 1, 1, 1, 1, 1},
        {1, 1, 1, 1, 1, 1, 1, 1}}},
  };
  const SegPatchList whole = PatchesFromRows(Rows(5, std::vector<int>(8, 0)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SegPatchList out;
    ImageI out_labels(8, 5, 1);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(MergeSegPatches(whole, LabelsFromRows(c.regions), LabelsFromRows(c.split), out,
                                out_labels, 1, 7));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "pass: 0\n");
    EXPECT_EQ(RowsOf(out_labels), c.expected);
  }
}

// No pass, or a minimum size of 0: the output is the cut renumbered in raster order.
TEST(SegSplitMergeTest, NoMergeKeepsTheCut) {
  const SegPatchList whole = PatchesFromRows(Rows(2, std::vector<int>(3, 0)));
  const ImageI split = LabelsFromRows({{5, 3, 3}, {5, 5, 1}});
  const Rows cut = {{0, 1, 1}, {0, 0, 2}};
  for (const int passes : {0, 3}) {
    SCOPED_TRACE(passes);
    SegPatchList out;
    ImageI out_labels(3, 2, 1);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(MergeSegPatches(whole, split, split, out, out_labels, passes, 0));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), passes == 0 ? "" : "pass: 0\n");
    EXPECT_EQ(RowsOf(out_labels), cut);
    EXPECT_EQ(out.size(), 3u);
  }
}

// Pixels that no patch covers keep their values in out_labels and join the rebuild: a kept value
// equal to a part's id joins that part, any other becomes a patch of its own.
TEST(SegSplitMergeTest, SplitKeepsPixelsOutsideThePatches) {
  SegPatchList patches;
  patches.push_back(std::make_unique<Segmentation::SegPatch>());
  for (const cv::Point p : {cv::Point(0, 0), cv::Point(1, 0), cv::Point(0, 1), cv::Point(1, 1)}) {
    patches[0]->AddPixel(p.x, p.y);
  }
  const ImageI split = LabelsFromRows({{4, 4, 4, 4},  //
                                       {9, 9, 9, 9}});
  ImageI out_labels = LabelsFromRows({{-3, -3, 7, 1},  // the covered pixels are overwritten
                                      {-3, -3, 7, 1}});
  SegPatchList out;
  ASSERT_TRUE(SplitSegPatchesByLabels(patches, split, out, out_labels));
  EXPECT_EQ(RowsOf(out_labels), (Rows{{0, 0, 2, 1}, {1, 1, 2, 1}}));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1]->pixels, (PointList{{3, 0}, {0, 1}, {1, 1}, {3, 1}}));
  EXPECT_EQ(out[2]->pixels, (PointList{{2, 0}, {2, 1}}));
}

// Refusals leave the outputs untouched: patches that overlap or leave the frame; for the merge a
// pixel in no patch (it would pose as part 0); for the split an uncovered pixel whose kept label
// is negative.
TEST(SegSplitMergeTest, RefusesPatchesThatWouldCorruptTheParts) {
  const ImageI split = LabelsFromRows({{0, 0}, {0, 0}});
  const struct {
    const char* name;
    PointList extra;  // added to the second patch; none: (1, 1) taken out of it
    int kept;         // out_labels' value before the call
    bool split_accepts;
  } cases[] = {
      {"a pixel in no patch", {}, 0, true},
      {"a pixel in no patch with a negative label", {}, -5, false},
      {"a pixel in two patches", {{0, 0}}, 0, false},
      {"a pixel outside the frame", {{2, 0}}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool merge : {false, true}) {
      SegPatchList patches = PatchesFromRows({{0, 0}, {1, 1}});
      if (c.extra.empty()) {
        patches[1]->pixels.pop_back();
      } else {
        patches[1]->AddPixel(c.extra[0].x, c.extra[0].y);
      }
      SegPatchList out;
      out.push_back(std::make_unique<Segmentation::SegPatch>());
      ImageI out_labels = LabelsFromRows({{c.kept, c.kept}, {c.kept, c.kept}});
      testing::internal::CaptureStderr();
      const bool done = merge ? MergeSegPatches(patches, split, split, out, out_labels, 1, 5)
                              : SplitSegPatchesByLabels(patches, split, out, out_labels);
      const std::string err = testing::internal::GetCapturedStderr();
      if (!merge && c.split_accepts) {
        EXPECT_TRUE(done);
        continue;
      }
      EXPECT_FALSE(done) << (merge ? "merge" : "split");
      EXPECT_EQ(err.find(merge ? "MergeSegPatches: " : "SplitSegPatchesByLabels: "), 0u) << err;
      EXPECT_EQ(out.size(), 1u);
      EXPECT_EQ(RowsOf(out_labels), (Rows{{c.kept, c.kept}, {c.kept, c.kept}}));
    }
  }
  SegPatchList out;
  const SegPatchList patches = PatchesFromRows({{0, 0}, {1, 1}});
  EXPECT_FALSE(SplitSegPatchesByLabels(patches, split, out, ImageI(3, 2, 1)));
}

}  // namespace
