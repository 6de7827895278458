#include "foundation/dataset.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "foundation/flow_file.h"
#include "testing/fixtures.h"

namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

class DatasetTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(folder_.Created()); }

  std::string Path(const std::string& name) const { return folder_.Path(name); }
  void Touch(const std::string& name) const { std::ofstream(Path(name)) << "x"; }

  TempFolder folder_{"stravelle_dataset_"};
  const fs::path dir_ = folder_.Dir();
};

TEST_F(DatasetTest, ListsMatchingNamesInByteOrder) {
  for (const char* name : {"b.png", "a.png", "A.png", ".hidden.png", "notes.txt", "c.png.old",
                           "d.PNG", "frame2.png", "frame10.png", "\xC3\xA9.png", "png"}) {
    Touch(name);
  }
  EXPECT_EQ(ListFilesWithExtension(dir_.string(), ".png"),
            (Names{"A.png", "a.png", "b.png", "frame10.png", "frame2.png", "\xC3\xA9.png"}));
  EXPECT_EQ(ListFilesWithExtension(dir_.string(), ".PNG"), (Names{"d.PNG"}));
  EXPECT_EQ(ListFilesWithExtension(dir_.string(), "png"), Names{});
  EXPECT_EQ(ListFilesWithExtension(dir_.string(), ".old"), (Names{"c.png.old"}));
}

// Sequences are the folders, whatever their names hold; files and dangling links are left out,
// each with its line, in byte order.
TEST_F(DatasetTest, ListsSubfoldersByEntryKind) {
  fs::create_directory(dir_ / "seq2");
  fs::create_directory(dir_ / "seq1");
  fs::create_directory(dir_ / ".git");
  fs::create_directory(dir_ / "s0.v2");
  fs::create_directory_symlink(dir_ / "seq1", dir_ / "linked");
  fs::create_symlink(dir_ / "gone", dir_ / "dangling");
  Touch("readme.txt");
  Touch("README");
  testing::internal::CaptureStderr();
  EXPECT_EQ(ListSubfolders(dir_.string()), (Names{"linked", "s0.v2", "seq1", "seq2"}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Leaving out " + Path("README") + ": not a folder, not taken as a sequence\n" +
                "Leaving out " + Path("dangling") +
                ": cannot be examined (No such file or directory), not taken as a sequence\n" +
                "Leaving out " + Path("readme.txt") + ": not a folder, not taken as a sequence\n");

  fs::create_directory(dir_ / "empty");
  EXPECT_EQ(ListSubfolders(Path("empty")), Names{});
  EXPECT_EQ(ListFilesWithExtension(Path("empty"), ".png"), Names{});
}

TEST_F(DatasetTest, FolderThatCannotBeOpenedEndsTheProcess) {
  Touch("file.png");
  const std::string missing = Path("missing");
  const std::string file = Path("file.png");
  EXPECT_EXIT(ListFilesWithExtension(missing, ".png"), testing::ExitedWithCode(1),
              "^Unable to open directory: " + missing + "\n$");
  EXPECT_EXIT(ListSubfolders(file), testing::ExitedWithCode(1),
              "^Unable to open directory: " + file + "\n$");
  EXPECT_EXIT(LoadImagesOfFolder(missing, ".png"), testing::ExitedWithCode(1),
              "Unable to open directory: ");
}

TEST_F(DatasetTest, LoadsImagesAsColourInListingOrder) {
  cv::Mat grey(4, 5, CV_8UC1, cv::Scalar(90));
  cv::Mat colour(2, 3, CV_8UC3, cv::Scalar(10, 20, 30));
  ASSERT_TRUE(cv::imwrite(Path("b.png"), grey));
  ASSERT_TRUE(cv::imwrite(Path("a.png"), colour));
  Touch("c.png");  // not a picture
  Touch("d.txt");

  const std::vector<ImageB> images = LoadImagesOfFolder(dir_.string(), ".png");
  ASSERT_EQ(images.size(), 3u);
  EXPECT_EQ(images[0].Width(), 3);
  EXPECT_EQ(images[0].Channels(), 3);
  EXPECT_EQ(images[0].PixelAt(1, 1, 2), 30);
  EXPECT_EQ(images[1].Width(), 5);
  EXPECT_EQ(images[1].Channels(), 3);  // grey file loaded as three-channel colour
  EXPECT_EQ(images[1].PixelAt(4, 3, 0), 90);
  EXPECT_TRUE(images[2].Empty());
}

TEST_F(DatasetTest, LoadsFlowsOfFolder) {
  ImageF first(3, 2, 2), second(4, 1, 2);
  first.Mat().setTo(cv::Scalar(1.5f, -2.5f));
  second.Mat().setTo(cv::Scalar(7.0f, 8.0f));
  ASSERT_TRUE(WriteFlowFile(first, Path("a.flo")));
  ASSERT_TRUE(WriteFlowFile(second, Path("b.flo")));
  Touch("c.flo");  // damaged: the reader reports it and leaves its entries empty
  Touch("d.FLO");

  std::vector<ImageF> us(5), vs(5);
  testing::internal::CaptureStderr();
  LoadFlowsOfFolder(dir_.string(), us, vs);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ReadFlowFile: problem reading file " + Path("c.flo") + "\n");
  ASSERT_EQ(us.size(), 3u);
  ASSERT_EQ(vs.size(), 3u);
  EXPECT_EQ(us[0].Width(), 3);
  EXPECT_EQ(us[0].Height(), 2);
  EXPECT_EQ(us[0].Channels(), 1);
  EXPECT_EQ(us[0].PixelAt(2, 1), 1.5f);
  EXPECT_EQ(vs[0].PixelAt(2, 1), -2.5f);
  EXPECT_EQ(us[1].Width(), 4);
  EXPECT_EQ(vs[1].PixelAt(3, 0), 8.0f);
  EXPECT_TRUE(us[2].Empty());
  EXPECT_TRUE(vs[2].Empty());
}

TEST(MakeImageListTest, RefillsWithSeparateZeroedPictures) {
  std::vector<ImageB> list(2, ImageB(9, 9, 1));
  MakeImageList(list, 3, 4, 2, 3);
  ASSERT_EQ(list.size(), 3u);
  for (const ImageB& image : list) {
    EXPECT_EQ(image.Width(), 4);
    EXPECT_EQ(image.Height(), 2);
    EXPECT_EQ(image.Channels(), 3);
    EXPECT_EQ(image.RefCount(), 1);
    EXPECT_EQ(cv::countNonZero(image.Mat().reshape(1)), 0);
  }
}

}  // namespace
