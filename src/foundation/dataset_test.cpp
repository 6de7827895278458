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

// An extension that no name can have under the listing's rule is explained, with the one form
// of it that the rule can match where there is one.
TEST(ExtensionProblemTest, FormsTheRuleCanNeverMatch) {
  const std::string rule = kFrameExtensionRule;
  const struct {
    const char* extension;
    std::string problem;  // "" when accepted
  } cases[] = {
      {".png", ""},
      {".PNG", ""},
      {".", ""},  // names ending in '.'
      {".p n-g", ""},
      {"png", "'png' can never match: " + rule + ", so it starts with '.'; use '.png'"},
      {"", "'' can never match: " + rule + ", so it starts with '.'"},
      {".left.png", "'.left.png' can never match: " + rule +
                        ", so it holds no '.' after its first character; use '.png'"},
      {"left.png", "'left.png' can never match: " + rule + ", so it starts with '.'; use '.png'"},
      {"png.", "'png.' can never match: " + rule + ", so it starts with '.'"},
      {"..", "'..' can never match: " + rule + ", so it holds no '.' after its first character"},
      {".png/", "'.png/' can never match: a file name holds no '/'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extension);
    EXPECT_EQ(ExtensionProblem(c.extension), c.problem);
  }
}

// The form suggested follows the frames' folder where its files end in it in another case only:
// what the folder holds decides, and a folder that cannot be read suggests the form as given.
TEST_F(DatasetTest, SuggestsTheCaseOfTheFramesFolder) {
  const std::string rule = kFrameExtensionRule;
  const std::string problem = "'PNG' can never match: " + rule + ", so it starts with '.'; use ";
  const struct {
    Names files;
    std::string folder;
    std::string use;
  } cases[] = {
      {{"a.png"}, dir_.string(), "'.png'"},
      {{"a.png", "b.Png", "c.jpg"}, dir_.string(), "'.Png' or '.png'"},
      {{"a.png", "b.PNG"}, dir_.string(), "'.PNG'"},
      {{"a.png"}, dir_.string() + "/missing", "'.PNG'"},
      {{"a.png"}, "", "'.PNG'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.use + " in " + c.folder);
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove(entry.path());
    for (const std::string& name : c.files) Touch(name);
    EXPECT_EQ(ExtensionProblem("PNG", c.folder), problem + c.use);
  }
}

// Byte order against numeric order: the first place they differ, and the name that decides it
// with its number padded to the widest number held at that place.
TEST(NameOrderTest, FirstDifferenceFromNumericOrder) {
  const struct {
    Names names;             // in byte order, as listed
    const char* byte_first;  // "" when both orders agree
    const char* numeric_first;
    const char* padded;
  } cases[] = {
      {{"yos10.png", "yos9.png"}, "yos10.png", "yos9.png", "yos09.png"},
      {{"1.png", "10.png", "100.png", "2.png"}, "10.png", "2.png", "002.png"},
      {{"a10", "a1b"}, "a10", "a1b", "a01b"},
      {{"cam10_1", "cam2_9"}, "cam10_1", "cam2_9", "cam02_9"},
      {{"s_20240101_1", "s_20240101_10", "s_20240101_2"},
       "s_20240101_10",
       "s_20240101_2",
       "s_20240101_02"},
      // Orders that agree: padded numbers, equal numbers, digits against other bytes, prefixes.
      {{"frame08.png", "frame09.png", "frame10.png"}, "", "", ""},
      {{"a01", "a1"}, "", "", ""},
      {{"a01c", "a1b"}, "", "", ""},
      {{"x-1", "x1"}, "", "", ""},
      {{"A.png", "a.png", "b.png", "b1.png"}, "", "", ""},
      {{}, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names.empty() ? "none" : c.names[0]);
    NameOrderDifference d;
    ASSERT_EQ(FindNameOrderDifference(c.names, &d), std::string(c.byte_first) != "");
    if (std::string(c.byte_first) == "") continue;
    EXPECT_EQ(d.byte_first, c.byte_first);
    EXPECT_EQ(d.numeric_first, c.numeric_first);
    EXPECT_EQ(d.padded, c.padded);
  }
}

// Both frame listings say once when their frames' byte order is not the numeric one, judged on
// the frames they give (a name left out as an output does not count); the order stays.
TEST_F(DatasetTest, FrameListingsNoteAnOrderUnlikeTheNumericOne) {
  const cv::Mat frame(4, 4, CV_8UC3, cv::Scalar(1, 2, 3));
  for (const char* name : {"yos9.png", "yos10.png", "yos11.png"}) {
    ASSERT_TRUE(cv::imwrite(Path(name), frame));
  }
  const std::string note = dir_.string() +
                           ": frames are paired in byte order of their names, so yos10.png comes "
                           "before yos9.png (numeric order would put yos9.png first); to pair "
                           "them in numeric order, name frames with zero-padded numbers of one "
                           "width, e.g. yos09.png\n";
  testing::internal::CaptureStderr();
  EXPECT_EQ(LoadImagesOfFolder(dir_.string(), ".png").size(), 3u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), note);

  testing::internal::CaptureStderr();
  EXPECT_EQ(
      ListFramesLeavingOutOutputs(dir_.string(), ".png", [](const std::string&) { return false; }),
      (Names{"yos10.png", "yos11.png", "yos9.png"}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), note);

  testing::internal::CaptureStderr();
  EXPECT_EQ(ListFramesLeavingOutOutputs(dir_.string(), ".png",
                                        [](const std::string& name) { return name == "yos9.png"; }),
            (Names{"yos10.png", "yos11.png"}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Leaving out " + Path("yos9.png") + ": named like an output, not taken as a frame\n");
}

// Sequences are the folders named without '.'; files, dangling links and dotted folders are left
// out, each with its line, in byte order.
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
  EXPECT_EQ(ListSubfolders(dir_.string()), (Names{"linked", "seq1", "seq2"}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Leaving out " + Path("README") + ": not a folder, not taken as a sequence\n" +
                "Leaving out " + Path("dangling") +
                ": cannot be examined (No such file or directory), not taken as a sequence\n" +
                "Leaving out " + Path("readme.txt") + ": not a folder, not taken as a sequence\n" +
                "Leaving out " + Path("s0.v2") +
                ": its name holds a '.', not taken as a sequence (sequences are named without "
                "'.')\n");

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
  // The half-size copy HalveGroundTruthFlows writes beside the ground truth is no flow of it.
  ASSERT_TRUE(WriteFlowFile(second, Path("gtflow_0_2.0.flo")));

  std::vector<ImageF> us(5), vs(5);
  testing::internal::CaptureStderr();
  LoadFlowsOfFolder(dir_.string(), us, vs);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Leaving out " + Path("gtflow_0_2.0.flo") +
                ": named like an output of HalveGroundTruthFlows, not taken as a flow\n"
                "ReadFlowFile: problem reading file " +
                Path("c.flo") + "\n");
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
