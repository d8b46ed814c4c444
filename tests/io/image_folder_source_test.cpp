// openImageFolder: the directory joined to the file names, the pattern size taken from the
// reference or the first point's file, and the refusals that name what is at fault.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "io/image_folder_source.h"

namespace hrstrain {
namespace {

namespace fs = std::filesystem;

// A scratch directory, made current for the test (project paths are relative to it) and
// removed afterwards.
class ImageFolderOpen : public testing::Test {
 protected:
  void SetUp() override {
    std::string name = (fs::temp_directory_path() / "hrstrain-image-folder-XXXXXX").string();
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    dir_ = name;
    previous_ = fs::current_path();
    fs::current_path(dir_);
    fs::create_directories("pats");
    // Point (0, 0) is 40 x 30 px, the reference 64 x 48 px: the size shows which was read.
    ASSERT_TRUE(cv::imwrite("pats/s0_0.png", cv::Mat(30, 40, CV_8UC1, cv::Scalar(7))));
    ASSERT_TRUE(cv::imwrite("ref.png", cv::Mat(48, 64, CV_16UC1, cv::Scalar(900))));
    ASSERT_TRUE(cv::imwrite("colour.png", cv::Mat(8, 8, CV_8UC3, cv::Scalar(1, 2, 3))));
  }
  void TearDown() override {
    fs::current_path(previous_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_, previous_;
};

ImageFolderLayout layoutOf(const std::string& directory) {
  ImageFolderLayout layout;
  layout.directory = directory;
  layout.filePrefix = "s";
  layout.fileExtension = ".png";
  layout.grid = ScanGrid{2, 3, 0, 0};
  return layout;
}

TEST_F(ImageFolderOpen, JoinsTheDirectoryAndTakesTheSizeOfTheReferenceOrTheFirstFile) {
  struct Case {
    const char* directory;
    const char* sizeFrom;
    const char* firstFile;  // the name point (0, 0) is read from
    int width, height;      // px
  };
  for (const Case& c : {Case{"pats", "", "pats/s0_0.png", 40, 30},
                        Case{"pats/", "", "pats/s0_0.png", 40, 30},
                        Case{"pats", "ref.png", "pats/s0_0.png", 64, 48}}) {
    SCOPED_TRACE(std::string(c.directory) + " size from '" + c.sizeFrom + "'");
    std::string message;
    const std::unique_ptr<PatternSource> source =
        openImageFolder(layoutOf(c.directory), c.sizeFrom, &message);
    ASSERT_NE(source, nullptr) << message;
    EXPECT_EQ(source->patternWidth(), c.width);
    EXPECT_EQ(source->patternHeight(), c.height);
    EXPECT_EQ(source->grid().rows, 2);
    EXPECT_EQ(source->grid().columns, 3);
    std::string label;
    source->describePattern(0, 0, label);
    EXPECT_EQ(label, std::string("pattern '") + c.firstFile + "'");
    cv::Mat raw;
    std::string reason;
    ASSERT_TRUE(source->readPattern(0, 0, raw, &reason)) << reason;
    EXPECT_EQ(raw.cols, 40);
    EXPECT_EQ(raw.at<uint8_t>(29, 39), 7);
  }
  // No directory: the names are those of the working directory.
  fs::copy_file("pats/s0_0.png", "s0_0.png");
  std::string message;
  const auto here = openImageFolder(layoutOf(""), "", &message);
  ASSERT_NE(here, nullptr) << message;
  std::string label;
  here->describePattern(1, 2, label);
  EXPECT_EQ(label, "pattern 's1_2.png'");
}

TEST_F(ImageFolderOpen, RefusesNamingTheGridOrTheFile) {
  struct Case {
    const char* what;
    ScanGrid grid;
    const char* directory;
    const char* sizeFrom;
    const char* message;  // the start of the refusal
  };
  for (const Case& c :
       {Case{"no rows", ScanGrid{0, 3, 0, 0}, "pats", "", "an image folder has no grid"},
        Case{"no columns", ScanGrid{2, 0, 0, 0}, "pats", "", "an image folder has no grid"},
        Case{"first file missing", ScanGrid{2, 3, 0, 0}, "elsewhere", "",
             "pattern 'elsewhere/s0_0.png' does not exist"},
        Case{"reference missing", ScanGrid{2, 3, 0, 0}, "pats", "gone.png",
             "pattern 'gone.png' does not exist"},
        Case{"reference in colour", ScanGrid{2, 3, 0, 0}, "pats", "colour.png",
             "pattern 'colour.png' has 3 channels"}}) {
    SCOPED_TRACE(c.what);
    ImageFolderLayout layout = layoutOf(c.directory);
    layout.grid = c.grid;
    std::string message;
    EXPECT_EQ(openImageFolder(layout, c.sizeFrom, &message), nullptr);
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
  }
}

}  // namespace
}  // namespace hrstrain
