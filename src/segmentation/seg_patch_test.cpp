/*
 * Checks the segment patches against their label images. Each test builds a frame or a label
 * image, runs a segmentation or BuildSegPatches, and checks the patches with
 * ExpectPatchesMatchLabels: ids 0 .. N-1, every pixel in exactly one patch, pixels in raster
 * order. Other tests check boundaries, bounding boxes, refusals that leave the arguments as they
 * were, ClearLists, and that the three segmentation entries agree on a frame of flat colour areas.
 * The last test times the segmentation of a real frame.
 */
#include "segmentation/seg_patch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "testing/fixtures.h"
#include "testing/test_data.h"

namespace {

// Width comes from the first row and height from the row count, so rows must not be empty and each
// row must be at least as long as the first.
ImageI LabelsFromRows(const std::vector<std::vector<int>>& rows) {
  ImageI labels(static_cast<int>(rows[0].size()), static_cast<int>(rows.size()), 1);
  for (int y = 0; y < labels.Height(); ++y) {
    for (int x = 0; x < labels.Width(); ++x) labels.Row(y)[x] = rows[y][x];
  }
  return labels;
}

// Every pixel of the frame lies in exactly the patch its label names, patches in raster order.
void ExpectPatchesMatchLabels(const SegPatchList& patches, const ImageI& labels) {
  // Counts how many patches claim each pixel; the check after the loop needs exactly 1 everywhere,
  // so a pixel in no patch or in two patches fails.
  std::vector<int> seen(static_cast<size_t>(labels.Width()) * labels.Height(), 0);
  for (size_t i = 0; i < patches.size(); ++i) {
    ASSERT_EQ(patches[i]->id, static_cast<int>(i));
    ASSERT_FALSE(patches[i]->pixels.empty());
    for (size_t k = 0; k < patches[i]->pixels.size(); ++k) {
      const cv::Point p = patches[i]->pixels[k];
      ASSERT_EQ(labels.Row(p.y)[p.x], static_cast<int>(i));
      ++seen[p.y * labels.Width() + p.x];
      if (k > 0) {
        const cv::Point q = patches[i]->pixels[k - 1];
        // Strict order: the previous pixel is on an earlier row, or on the same row further left.
        // This also rules out a pixel listed twice in one patch.
        ASSERT_TRUE(q.y < p.y || (q.y == p.y && q.x < p.x));
      }
    }
  }
  for (const int s : seen) ASSERT_EQ(s, 1);
}

TEST(SegPatchTest, UniformFrameIsOnePatchWithoutBoundary) {
  const ImageB frame = FilledBytes(12, 9, 3, 90);
  ImageI labels;
  SegPatchList patches;
  ASSERT_TRUE(SegmentIntoPatches(frame, labels, patches, 20, 7, 6.5f));
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0]->pixels.size(), 12u * 9u);
  EXPECT_TRUE(patches[0]->boundary.empty());
  // Extent is largest minus smallest, so 12 columns give 11 and 9 rows give 8.
  EXPECT_EQ(patches[0]->extent_x, 11);
  EXPECT_EQ(patches[0]->extent_y, 8);
  ASSERT_EQ(labels.Width(), 12);
  ExpectPatchesMatchLabels(patches, labels);
}

// Labels 0, 1, 3 become patches 0, 1, 2; boundaries are the pixels with a 4-neighbour of another
// label, the frame's edge never counting.
TEST(SegPatchTest, BuildRenumbersAndFindsBoundaries) {
  ImageI labels = LabelsFromRows({{0, 0, 0, 1},  //
                                  {0, 0, 3, 1},  //
                                  {0, 0, 3, 3}});
  SegPatchList patches;
  // A patch already in the list shows that BuildSegPatches replaces the contents rather than
  // appending to them.
  patches.push_back(std::make_unique<Segmentation::SegPatch>());  // replaced
  ASSERT_TRUE(BuildSegPatches(labels, patches));
  ASSERT_EQ(patches.size(), 3u);
  ExpectPatchesMatchLabels(patches, labels);
  // Pixel (3, 2) held label 3, the third value present in increasing order, so it is renumbered 2.
  EXPECT_EQ(labels.Row(2)[3], 2);
  EXPECT_EQ(patches[2]->pixels, (PointList{{2, 1}, {2, 2}, {3, 2}}));
  // Only these three pixels touch label 1 or 3 on a side; column 0 meets only label 0 or the
  // frame's edge.
  EXPECT_EQ(patches[0]->boundary, (PointList{{2, 0}, {1, 1}, {1, 2}}));
  EXPECT_EQ(patches[1]->boundary, (PointList{{3, 0}, {3, 1}}));
  // Every pixel of patch 2 touches another label: (2, 1) has 0 above it, (2, 2) has 0 to its left,
  // (3, 2) has 1 above it.
  EXPECT_EQ(patches[2]->boundary, (PointList{{2, 1}, {2, 2}, {3, 2}}));
  EXPECT_EQ(patches[0]->min_x, 0);
  EXPECT_EQ(patches[0]->extent_x, 2);
  EXPECT_EQ(patches[2]->min_x, 2);
  EXPECT_EQ(patches[2]->min_y, 1);
  EXPECT_EQ(patches[2]->extent_y, 1);

  FreeSegPatchList(patches);
  EXPECT_TRUE(patches.empty());
  // Freeing an already empty list leaves it empty.
  FreeSegPatchList(patches);
  EXPECT_TRUE(patches.empty());
}

// Any non-negative labels serve, however sparse: patches in increasing value order, renumbered.
TEST(SegPatchTest, BuildTakesSparseLabels) {
  // The second case shows that ids follow label value, not raster order: 7 becomes 0, 1000000
  // becomes 1, and 2147483647, first in raster order, becomes 2.
  const struct {
    const char* name;
    std::vector<std::vector<int>> rows;
    std::vector<std::vector<int>> renumbered;
  } cases[] = {
      {"0 and 16 on 4 x 4",
       {{0, 0, 16, 16}, {0, 0, 16, 16}, {0, 0, 0, 0}, {16, 16, 16, 16}},
       {{0, 0, 1, 1}, {0, 0, 1, 1}, {0, 0, 0, 0}, {1, 1, 1, 1}}},
      {"the largest int32 first in raster order",
       {{2147483647, 7}, {1000000, 7}},
       {{2, 0}, {1, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageI labels = LabelsFromRows(c.rows);
    SegPatchList patches;
    ASSERT_TRUE(BuildSegPatches(labels, patches));
    ExpectPatchesMatchLabels(patches, labels);
    for (int y = 0; y < labels.Height(); ++y) {
      for (int x = 0; x < labels.Width(); ++x) EXPECT_EQ(labels.Row(y)[x], c.renumbered[y][x]);
    }
  }
}

// Negative labels are refused before anything changes.
TEST(SegPatchTest, BuildRefusesNegativeLabels) {
  // The smallest int32 is written as -2147483647 - 1 because the literal 2147483648 does not fit
  // in an int.
  for (const int bad : {-1, -2147483647 - 1}) {
    SCOPED_TRACE(bad);
    ImageI labels = LabelsFromRows({{0, 1, bad}, {0, 1, 1}});
    SegPatchList patches;
    patches.push_back(std::make_unique<Segmentation::SegPatch>());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(BuildSegPatches(labels, patches));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("BuildSegPatches: "), std::string::npos);
    EXPECT_EQ(patches.size(), 1u);
    EXPECT_EQ(labels.Row(0)[0], 0);
    EXPECT_EQ(labels.Row(0)[2], bad);
  }
  SegPatchList patches;
  // A default-constructed ImageI is empty, so it is not a one-channel int32 picture.
  EXPECT_FALSE(BuildSegPatches(ImageI(), patches));
}

// ClearLists empties both lists and keeps the id; the patch can be filled again.
TEST(SegPatchTest, ClearListsEmptiesPixelsAndBoundary) {
  ImageI labels = LabelsFromRows({{0, 1}, {0, 1}});
  SegPatchList patches;
  ASSERT_TRUE(BuildSegPatches(labels, patches));
  Segmentation::SegPatch& patch = *patches[1];
  // Patch 1 is the right column; both of its pixels have label 0 to their left.
  ASSERT_EQ(patch.boundary.size(), 2u);
  patch.ClearLists();
  EXPECT_TRUE(patch.pixels.empty());
  EXPECT_TRUE(patch.boundary.empty());
  EXPECT_EQ(patch.id, 1);
  patch.AddPixel(0, 1);
  EXPECT_EQ(patch.pixels, (PointList{{0, 1}}));
  EXPECT_EQ(patch.min_x, 0);
  // The patch covered x = 1 before ClearLists. Adding x = 0 gives extent 0 rather than 1, so the
  // box starts afresh from the first pixel added.
  EXPECT_EQ(patch.extent_x, 0);
}

// A frame of flat colour areas (stored blue-green-red) gives those areas as patches; the three
// entries agree, grey frames are taken, four channels are refused.
TEST(SegPatchTest, EntriesAgreeOnFlatAreas) {
  const ImageB frame = MakeFrame(60, 40, 3, [](int x, int y, int c) {
    const int area = y < 15 ? 0 : (x < 25 ? 1 : 2);
    const int colours[3][3] = {{30, 60, 200}, {40, 180, 40}, {220, 200, 20}};
    // The term (x * 7 + y * 13 + c) % 5 - 2 lies in -2 .. 2, so colours within one area differ by
    // at most 4 per channel.
    return colours[area][c] + ((x * 7 + y * 13 + c) % 5) - 2;
  });
  ImageI labels;
  SegPatchList patches;
  ASSERT_TRUE(SegmentIntoPatches(frame, labels, patches, 20, 7, 6.5f));
  ASSERT_EQ(patches.size(), 3u);
  ExpectPatchesMatchLabels(patches, labels);
  // The top area spans 60 x 15 pixels; the bottom-left one spans 25 columns by rows 15 .. 39,
  // which is 25 rows.
  EXPECT_EQ(patches[0]->pixels.size(), 60u * 15u);
  EXPECT_EQ(patches[1]->pixels.size(), 25u * 25u);

  ImageI index(60, 40, 1);
  ASSERT_TRUE(SegmentIntoLabelImage(frame, index, 20, 7, 6.5f));
  // The != comparison gives a mask of differing pixels; a count of zero means the two label images
  // are identical.
  EXPECT_EQ(cv::countNonZero(index.Mat() != labels.Mat()), 0);
  SegPatchList listed;
  ASSERT_TRUE(SegmentIntoPatchList(frame, listed, 20, 7, 6.5f));
  ASSERT_EQ(listed.size(), patches.size());
  for (size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(listed[i]->pixels, patches[i]->pixels);

  ImageB grey;
  grey.Attach(cv::Mat(frame.Mat().size(), CV_8UC1));
  cv::cvtColor(frame.Mat(), grey.Mat(), cv::COLOR_BGR2GRAY);
  ASSERT_TRUE(SegmentIntoPatches(grey, labels, patches, 20, 7, 6.5f));
  // After the grey conversion only a lower bound on the patch count is checked.
  EXPECT_GE(patches.size(), 2u);

  // The refusals are, in order: four channels, an index image one column short, and a spatial
  // bandwidth of 0.
  EXPECT_FALSE(SegmentIntoPatches(FilledBytes(8, 8, 4, 0), labels, patches, 20, 7, 6.5f));
  EXPECT_FALSE(SegmentIntoLabelImage(frame, ImageI(59, 40, 1), 20, 7, 6.5f));
  EXPECT_FALSE(SegmentIntoPatches(frame, labels, patches, 20, 0, 6.5f));
}

// The segmentation step of the segment-seeded flow on a real frame: patches of at least 20
// pixels covering the frame; prints the time it took.
TEST(SegPatchTest, RealFrame) {
  const ImageB frame(TestDataFile("RubberWhale/frame10.png"), kColor);
  ASSERT_FALSE(frame.Empty());
  ImageI labels;
  SegPatchList patches;
  // Only the segmentation call is timed; the frame is loaded before the clock starts.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(SegmentIntoPatches(frame, labels, patches, 20, 7, 6.5f));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("RubberWhale frame10 (%d x %d): %zu patches in %.3f s\n", frame.Width(),
              frame.Height(), patches.size(), seconds);
  ExpectPatchesMatchLabels(patches, labels);
  EXPECT_GT(patches.size(), 20u);  // 31 on the crop
  for (const auto& patch : patches) EXPECT_GE(patch->pixels.size(), 20u);
}

}  // namespace
