/*
 * Checks that Image handles keep the sharing rules in image.h. Copies share pixels and counts.
 * EnsureSize keeps a matching picture and detaches otherwise. Resize, Scale, ReplaceIpl and the
 * region change the picture for every sharer, while Attach and Clone detach. Further tests cover
 * row-step addressing, 8-bit loading and Save's atomic write.
 */
#include "foundation/image.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <opencv2/imgcodecs.hpp>

#include "testing/fixtures.h"

namespace {

TEST(ImageTest, DefaultAndZeroSizedHandlesAreEmpty) {
  ImageF none;
  // A width or height of 0, or both, leaves the handle without a holder, so every accessor reports
  // the empty values.
  ImageF zero(0, 0, 1);
  ImageF zero_height(5, 0, 1);
  for (const ImageF* image : {&none, &zero, &zero_height}) {
    EXPECT_TRUE(image->Empty());
    EXPECT_EQ(image->Width(), 0);
    EXPECT_EQ(image->Height(), 0);
    EXPECT_EQ(image->Channels(), 0);
    EXPECT_EQ(image->Ipl(), nullptr);
  }
}

TEST(ImageTest, SizedConstructorZeroesAndRoundedConstructorRounds) {
  ImageB image(3, 2, 3);
  EXPECT_EQ(image.Depth(), CV_8U);
  EXPECT_EQ(cv::countNonZero(image.Mat().reshape(1)), 0);
  // 4.5 + 0.5 = 5.0 truncates to 5, and 2.4 + 0.5 = 2.9 truncates to 2.
  ImageF rounded = ImageF::Rounded(4.5f, 2.4f);
  EXPECT_EQ(rounded.Width(), 5);
  EXPECT_EQ(rounded.Height(), 2);
}

TEST(ImageTest, CopiesSharePixelsAndOutliveEachOther) {
  ImageF a(4, 3, 1);
  ImageF b = a;
  EXPECT_EQ(a.RefCount(), 2);
  *b.PixelPtr(2, 1) = 7.0f;
  EXPECT_EQ(a.PixelAt(2, 1), 7.0f);
  b.Release();
  EXPECT_TRUE(b.Empty());
  EXPECT_EQ(a.RefCount(), 1);
  EXPECT_EQ(a.PixelAt(2, 1), 7.0f);
  a = a;  // self-assignment keeps the picture
  EXPECT_EQ(a.PixelAt(2, 1), 7.0f);
}

TEST(ImageTest, EnsureSizeKeepsMatchingPictureAndDetachesOtherwise) {
  ImageF a(4, 3, 1);
  *a.PixelPtr(1, 1) = 5.0f;
  ImageF b = a;
  // Same size, channels and depth make Allocate return early, so b stays on a's picture and keeps
  // its value.
  b.EnsureSize(4, 3, 1);
  EXPECT_TRUE(b.SharesWith(a));
  EXPECT_EQ(b.PixelAt(1, 1), 5.0f);

  struct Case {
    int w, h, channels;
  } cases[] = {{5, 3, 1}, {4, 2, 1}, {4, 3, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << "x" << c.channels);
    ImageF shared = a;
    shared.EnsureSize(c.w, c.h, c.channels);
    EXPECT_FALSE(shared.SharesWith(a));
    EXPECT_EQ(shared.Width(), c.w);
    EXPECT_EQ(shared.Height(), c.h);
    EXPECT_EQ(shared.Channels(), c.channels);
    EXPECT_EQ(cv::countNonZero(shared.Mat().reshape(1)), 0);
    EXPECT_EQ(a.PixelAt(1, 1), 5.0f);
  }
  // Another depth on a handle of the same size reallocates too.
  ImageF wide(4, 3, CV_64F, 1);
  // The handle was built with CV_64F, so Allocate's depth test fails and a zeroed CV_32F picture
  // replaces it.
  wide.EnsureSize(4, 3, 1);
  EXPECT_EQ(wide.Depth(), CV_32F);
}

TEST(ImageTest, BareReferenceSteps) {
  ImageF a(4, 3);
  ImageF b = a;
  a.AddRef();
  // The two handles plus the copy of the holder pointer that AddRef pushed into added_references.
  EXPECT_EQ(a.RefCount(), 3);
  a.DecRef();  // gives back the added reference; the handle keeps its picture
  EXPECT_EQ(a.RefCount(), 2);
  EXPECT_TRUE(a.SharesWith(b));
  a.DecRef();  // its own reference
  EXPECT_TRUE(a.Empty());
  EXPECT_EQ(b.RefCount(), 1);
  a.AddRef();  // nothing to count on an empty handle
  a.DecRef();
  EXPECT_TRUE(a.Empty());
  // b's holder has no added references left, so DecRef drops b's own reference and frees the
  // picture.
  b.DecRef();
  EXPECT_TRUE(b.Empty());
}

TEST(ImageTest, ResizeAndReplaceAreSeenByEverySharer) {
  ImageF a(8, 6, 1);
  ImageF b = a;
  b.Resize(4, 3);
  EXPECT_EQ(a.Width(), 4);
  EXPECT_EQ(a.Height(), 3);
  // ReplaceIpl swaps the picture inside the holder both handles share, so b sees the 5 x 2 picture
  // of ones.
  a.ReplaceIpl(cv::Mat::ones(2, 5, CV_32FC1));
  EXPECT_EQ(b.Width(), 5);
  EXPECT_EQ(b.PixelAt(4, 1), 1.0f);
}

// Scale truncates both sizes and, like Resize, changes the picture for every sharer.
TEST(ImageTest, ScaleTruncatesTheSizesForEverySharer) {
  const struct {
    int w, h;
    float factor;
    int scaled_w, scaled_h;
  } cases[] = {{10, 7, 0.55f, 5, 3}, {8, 6, 0.5f, 4, 3}, {5, 3, 2.0f, 10, 6}, {7, 5, 1.3f, 9, 6}};
  // Sizes are truncated: 10 * 0.55 is about 5.5, giving 5, and 7 * 0.55 is about 3.85, giving 3; 7
  // * 1.3 is about 9.1, giving 9, and 5 * 1.3 is about 6.5, giving 6.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << " by " << c.factor);
    ImageF a(c.w, c.h, 1);
    a.Mat().setTo(2.5f);
    ImageF b = a;
    b.Scale(c.factor);
    EXPECT_EQ(a.Width(), c.scaled_w);
    EXPECT_EQ(a.Height(), c.scaled_h);
    EXPECT_TRUE(a.SharesWith(b));
    EXPECT_LT(cv::norm(a.Mat() - 2.5f, cv::NORM_INF), 1e-6);  // bilinear: a constant stays
  }
}

// The region of interest is the picture's: every sharer sees it through RoiMat, writes through
// it land in the picture, it is clipped to the picture, and ResetRoi gives the whole picture back.
TEST(ImageTest, RegionOfInterestIsSharedAndClipped) {
  ImageB a(6, 4, 1);
  ImageB b = a;
  EXPECT_EQ(a.RoiMat().size(), cv::Size(6, 4));
  // The region covers x 2..4 and y 1..2, so 3 x 2 = 6 pixels, which is the nonzero count after the
  // fill.
  a.SetRoi(2, 1, 3, 2);
  EXPECT_EQ(b.RoiMat().size(), cv::Size(3, 2));
  b.RoiMat().setTo(9);
  EXPECT_EQ(cv::countNonZero(a.Mat()), 6);
  EXPECT_EQ(a.PixelAt(2, 1), 9);
  EXPECT_EQ(a.PixelAt(4, 2), 9);
  EXPECT_EQ(a.PixelAt(5, 2), 0);
  EXPECT_EQ(a.Mat().size(), cv::Size(6, 4));  // the whole picture stays addressable
  // Clipped to the 6 x 4 picture, this leaves x 4..5 and y 3, a 2 x 1 region.
  b.SetRoi(4, 3, 5, 5);
  EXPECT_EQ(a.RoiMat().size(), cv::Size(2, 1));
  b.ResetRoi();
  EXPECT_EQ(a.RoiMat().size(), cv::Size(6, 4));
}

TEST(ImageTest, AttachDetachesFromSharers) {
  ImageF a(4, 3, 1);
  ImageF b = a;
  b.Attach(cv::Mat());
  EXPECT_TRUE(b.Empty());
  EXPECT_EQ(a.RefCount(), 1);
  EXPECT_EQ(a.Width(), 4);
}

TEST(ImageTest, CloneIsDeep) {
  ImageB a(3, 2, 3);
  *a.PixelPtr(2, 1, 2) = 200;
  ImageB copy = a.Clone();
  EXPECT_FALSE(copy.SharesWith(a));
  EXPECT_EQ(copy.Channels(), 3);
  EXPECT_EQ(copy.PixelAt(2, 1, 2), 200);
  *copy.PixelPtr(2, 1, 2) = 1;
  EXPECT_EQ(a.PixelAt(2, 1, 2), 200);
  EXPECT_TRUE(ImageB().Clone().Empty());
}

TEST(ImageTest, AddressingHonoursPaddedRows) {
  // A 16-byte-wide buffer viewed 5 wide makes the row step larger than the width times the sample
  // size.
  cv::Mat padded(3, 16, CV_8UC1, cv::Scalar(0));
  ImageB view;
  view.Attach(padded(cv::Rect(0, 0, 5, 3)));  // rows 16 bytes apart, 5 wide
  *view.PixelPtr(0, 1) = 9;
  EXPECT_EQ(padded.at<uint8_t>(1, 0), 9);
  // With one-byte samples, the pointer difference is the row step in bytes, 16, not the width 5.
  EXPECT_EQ(view.PixelPtr(0, 1) - view.PixelPtr(0, 0), 16);
}

TEST(ImageTest, LoadingGivesEightBitOneOrThreeChannels) {
  const TempFolder folder("stravelle_image_");
  ASSERT_TRUE(folder.Created());
  const auto& dir = folder.Dir();
  struct Case {
    const char* name;
    int type;
    int flags;
    int channels;
  } cases[] = {{"grey.png", CV_8UC1, kAsStored, 1},
               {"grey.png", CV_8UC1, kColor, 3},
               {"rgba.png", CV_8UC4, kAsStored, 3},
               {"deep.png", CV_16UC1, kAsStored, 1},
               {"deep3.png", CV_16UC3, kAsStored, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir / c.name).string();
    // Every sample is at its maximum. 16-bit files are scaled by 1/257, so 65535 loads as 255,
    // just like the 8-bit files.
    cv::Mat picture(4, 5, c.type,
                    cv::Scalar::all(c.type == CV_16UC1 || c.type == CV_16UC3 ? 65535 : 255));
    ASSERT_TRUE(cv::imwrite(path, picture));
    ImageB loaded(path, c.flags);
    ASSERT_FALSE(loaded.Empty());
    EXPECT_EQ(loaded.Depth(), CV_8U);
    EXPECT_EQ(loaded.Channels(), c.channels);
    EXPECT_EQ(loaded.PixelAt(4, 3, 0), 255);
  }
  ImageB missing((dir / "missing.png").string(), kAsStored);
  EXPECT_TRUE(missing.Empty());
}

TEST(ImageTest, SaveReplacesAPlantedLinkAndLoadingSkipsWhatIsNoRegularFile) {
  const TempFolder folder("stravelle_image_");
  ASSERT_TRUE(folder.Created());
  const ImageB image = FilledBytes(4, 3, 3, 200);
  ASSERT_TRUE(image.Save(folder.Path("frame.ppm")));
  const auto frame_size = std::filesystem::file_size(folder.Path("frame.ppm"));

  // The output name is a link to a frame: the frame keeps its bytes, the name gets the picture.
  std::filesystem::create_symlink(folder.Path("frame.ppm"), folder.Path("out.ppm"));
  // Save writes a temporary file and renames it over the name, so the link itself is replaced and
  // its target keeps the 4-wide frame.
  ASSERT_TRUE(FilledBytes(8, 8, 3, 7).Save(folder.Path("out.ppm")));
  EXPECT_FALSE(std::filesystem::is_symlink(folder.Path("out.ppm")));
  EXPECT_EQ(std::filesystem::file_size(folder.Path("frame.ppm")), frame_size);
  EXPECT_EQ(ImageB(folder.Path("frame.ppm"), kAsStored).Width(), 4);
  EXPECT_EQ(ImageB(folder.Path("out.ppm"), kAsStored).Width(), 8);

  // A FIFO or a folder named like a frame leaves the handle empty without blocking.
  ASSERT_EQ(mkfifo(folder.Path("fifo.png").c_str(), 0644), 0);
  // Neither the FIFO nor the folder is a regular file, so loading returns before the decoder opens
  // either of them.
  std::filesystem::create_directory(folder.Path("dir.png"));
  EXPECT_TRUE(ImageB(folder.Path("fifo.png"), kAsStored).Empty());
  EXPECT_TRUE(ImageB(folder.Path("dir.png"), kColor).Empty());
}

TEST(ImageTest, SaveReportsFailure) {
  ImageB image(2, 2, 1);
  // Each case fails at a different step: the write into a folder that does not exist fails, the
  // name without a dot makes Encode refuse, and the empty handle has no picture.
  EXPECT_FALSE(image.Save("/nonexistent-folder/x.pgm"));
  EXPECT_FALSE(image.Save("/tmp/no-extension"));
  EXPECT_FALSE(ImageB().Save("/tmp/empty.pgm"));
}

}  // namespace
