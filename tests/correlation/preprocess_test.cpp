// Pattern flattening: background estimate, division, smoothing, scaling, and file reading.

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "correlation/preprocess.h"

namespace hrstrain {
namespace {

// A file read as the programs read it (readPatternFile), then prepared as a reference or as a
// scan pattern: the whole path of an image file into the flattened image.
bool prepareReferenceFile(const std::string& path, cv::Mat& image, cv::Mat& background,
                          std::string* reason) {
  cv::Mat raw;
  return readPatternFile(path, raw, reason) &&
         prepareReferenceImage(raw, image, background, nullptr, reason);
}

bool preparePatternFile(const std::string& path, const cv::Mat& background, cv::Mat& image,
                        std::string* reason) {
  cv::Mat raw;
  return readPatternFile(path, raw, reason) &&
         preparePatternImage(raw, background, image, reason);
}

namespace fs = std::filesystem;

fs::path scratchDirectory() {
  const fs::path dir = fs::path(HRSTRAIN_BINARY_DIR) / "test-scratch" / "correlation_preprocess";
  fs::create_directories(dir);
  return dir;
}

// Same size, same type and the same bytes (so NaN and -0 count as differences too).
::testing::AssertionResult bitIdentical(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) {
    return ::testing::AssertionFailure() << "size or type differs";
  }
  const size_t rowBytes = a.cols * a.elemSize();
  for (int r = 0; r < a.rows; ++r) {
    if (std::memcmp(a.ptr(r), b.ptr(r), rowBytes) != 0) {
      return ::testing::AssertionFailure() << "row " << r << " differs";
    }
  }
  return ::testing::AssertionSuccess();
}

// Background, flattened image and a scan pattern computed step by step with plain OpenCV
// calls, as independent as possible from the code under test (in-place filters, cv::divide).
cv::Mat directBackground(const cv::Mat& raw) {
  cv::Mat image;
  raw.convertTo(image, CV_32F, 1, 0);
  cv::Mat background = image.clone();
  for (int i = 0; i < 30; ++i) {
    cv::blur(background, background, cv::Size(51, 51), cv::Point(-1, -1), cv::BORDER_REFLECT_101);
  }
  return background;
}

cv::Mat directFlattened(const cv::Mat& raw, const cv::Mat& background) {
  cv::Mat image;
  raw.convertTo(image, CV_32F, 1, 0);
  cv::divide(image, background, image, 1, CV_32F);
  image.setTo(0, background == 0);
  cv::GaussianBlur(image, image, cv::Size(15, 15), 0, 0, cv::BORDER_REFLECT_101);
  image *= 40000;
  return image;
}

// Random pixels on a tilted intensity ramp, like a pattern on a vignetted screen.
cv::Mat texturedImage(int rows, int cols, int depth, double level, unsigned seed) {
  cv::RNG rng(seed);
  cv::Mat noise(rows, cols, CV_32F);
  rng.fill(noise, cv::RNG::UNIFORM, 0.0, level * 0.5);
  cv::Mat image(rows, cols, CV_32F);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      image.at<float>(r, c) =
          static_cast<float>(level * (0.3 + 0.4 * r / rows + 0.2 * c / cols)) + noise.at<float>(r, c);
    }
  }
  cv::Mat converted;
  image.convertTo(converted, depth);
  return converted;
}

TEST(PreprocessTest, UniformReferenceGivesItsLevelAsBackgroundAnd40000) {
  struct Case {
    int depth;
    double level;
    const char* extension;
  };
  // The 16-bit level is far above 1: a reader or conversion that rescaled to [0, 1] would fail.
  const Case cases[] = {{CV_8U, 77, ".png"}, {CV_16U, 60000, ".png"}, {CV_32F, 1234.5, ".tiff"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extension + std::to_string(c.depth));
    const fs::path path = scratchDirectory() / ("uniform_" + std::to_string(c.depth) + c.extension);
    ASSERT_TRUE(cv::imwrite(path.string(), cv::Mat(60, 90, c.depth, cv::Scalar(c.level))));

    cv::Mat image, background;
    std::string reason;
    ASSERT_TRUE(prepareReferenceFile(path.string(), image, background, &reason)) << reason;
    ASSERT_EQ(background.type(), CV_32FC1);
    ASSERT_EQ(image.type(), CV_32FC1);
    ASSERT_EQ(image.size(), cv::Size(90, 60));
    double low, high;
    cv::minMaxLoc(background, &low, &high);
    EXPECT_NEAR(low, c.level, c.level * 1e-6);
    EXPECT_NEAR(high, c.level, c.level * 1e-6);
    cv::minMaxLoc(image, &low, &high);
    EXPECT_NEAR(low, 40000, 40000 * 1e-6);
    EXPECT_NEAR(high, 40000, 40000 * 1e-6);
  }
}

TEST(PreprocessTest, ReferenceAndPatternMatchTheOpenCvChainBitForBit) {
  const cv::Mat reference = texturedImage(120, 97, CV_8U, 200, 1);
  const cv::Mat pattern = texturedImage(120, 97, CV_8U, 180, 2);
  const fs::path referencePath = scratchDirectory() / "chain_reference.png";
  const fs::path patternPath = scratchDirectory() / "chain_pattern.png";
  ASSERT_TRUE(cv::imwrite(referencePath.string(), reference));
  ASSERT_TRUE(cv::imwrite(patternPath.string(), pattern));

  cv::Mat referenceImage, background;
  std::string reason;
  ASSERT_TRUE(prepareReferenceFile(referencePath.string(), referenceImage, background, &reason));
  const cv::Mat expectedBackground = directBackground(reference);
  EXPECT_TRUE(bitIdentical(background, expectedBackground));
  EXPECT_TRUE(bitIdentical(referenceImage, directFlattened(reference, expectedBackground)));

  cv::Mat patternImage;
  ASSERT_TRUE(preparePatternFile(patternPath.string(), background, patternImage, &reason));
  EXPECT_TRUE(bitIdentical(patternImage, directFlattened(pattern, expectedBackground)));

  // The reference read again as a scan pattern is flattened exactly like the reference, into
  // the same buffer as before.
  const uchar* storage = patternImage.data;
  ASSERT_TRUE(preparePatternFile(referencePath.string(), background, patternImage, &reason));
  EXPECT_EQ(patternImage.data, storage);
  EXPECT_TRUE(bitIdentical(patternImage, referenceImage));
}

TEST(PreprocessTest, PatternFlatteningMatchesTheOpenCvChainForEveryDepth) {
  // Integer patterns take a one-pass conversion and division; it must give the bits of
  // convertTo followed by cv::divide. Odd widths leave tails after any vector width, and the
  // second call reuses the buffer of the first.
  struct Case {
    int depth;
    double level;
  };
  const Case cases[] = {{CV_8U, 200}, {CV_16U, 50000}, {CV_16U, 900}, {CV_32F, 1234.5}, {CV_16S, 9000}};
  const cv::Mat reference = texturedImage(211, 333, CV_32F, 1000, 5);
  cv::Mat referenceImage, background;
  prepareReferenceImage(reference, referenceImage, background);
  cv::Mat patternImage;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.depth) + " " + std::to_string(c.level));
    const cv::Mat pattern = texturedImage(211, 333, c.depth, c.level, 6 + c.depth);
    preparePatternImage(pattern, background, patternImage);
    EXPECT_TRUE(bitIdentical(patternImage, directFlattened(pattern, background)));
  }
}

TEST(PreprocessTest, MapFlatteningMatchesTheOpenCvChainToRounding) {
  // hrstrain-map's own smoothing pass against convertTo, cv::divide, GaussianBlur and the scale,
  // for every depth; odd sizes, a background with a hole of zeros (0 there, not NaN, and its
  // neighbours as OpenCV gives them), and images just larger than the kernel's radius, where
  // reflect-101 reaches across the whole image. The sums run in another order, so only rounding
  // may differ: the largest difference relative to the image's largest value.
  struct Case {
    int depth, rows, cols;
    double level;
  };
  const Case cases[] = {{CV_8U, 211, 333, 200},    {CV_16U, 211, 333, 50000}, {CV_16U, 64, 97, 900},
                        {CV_32F, 211, 333, 1234.5}, {CV_16S, 120, 65, 9000},  {CV_16U, 8, 9, 3000},
                        {CV_16U, 9, 8, 3000}};
  cv::Mat patternImage;
  std::vector<float> scratch;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.depth) + " " + std::to_string(c.rows) + " x " +
                 std::to_string(c.cols));
    cv::Mat background = texturedImage(c.rows, c.cols, CV_32F, 1000, 5);
    background(cv::Rect(c.cols / 3, c.rows / 3, 3, 2)).setTo(0);
    const cv::Mat pattern = texturedImage(c.rows, c.cols, c.depth, c.level, 6 + c.depth);
    std::string reason;
    ASSERT_TRUE(flattenPatternImage(pattern, background, patternImage, scratch, &reason)) << reason;
    ASSERT_EQ(patternImage.type(), CV_32FC1);
    ASSERT_EQ(patternImage.size(), pattern.size());
    EXPECT_TRUE(cv::checkRange(patternImage));
    const cv::Mat expected = directFlattened(pattern, background);
    double largest;
    cv::minMaxLoc(cv::abs(expected), nullptr, &largest);
    EXPECT_LE(cv::norm(patternImage, expected, cv::NORM_INF), 1e-6 * largest);
  }
  // A size that differs from the background's is refused with preparePatternImage's reason.
  std::string reason;
  EXPECT_FALSE(flattenPatternImage(cv::Mat(10, 12, CV_16U, cv::Scalar(1)),
                                   cv::Mat(12, 10, CV_32F, cv::Scalar(1)), patternImage, scratch,
                                   &reason));
  EXPECT_EQ(reason, "is 12 x 10 pixels; the reference is 10 x 12");
}

TEST(PreprocessTest, ScaledPatternGivesScaledImage) {
  // The scan pattern is divided by the reference's background, not its own: a global
  // brightness change survives flattening.
  const cv::Mat reference = texturedImage(80, 110, CV_32F, 1000, 3);
  cv::Mat referenceImage, background;
  EXPECT_EQ(prepareReferenceImage(reference, referenceImage, background), 0);
  double referenceMax;
  cv::minMaxLoc(cv::abs(referenceImage), nullptr, &referenceMax);
  for (double k : {0.5, 3.0, 1000.0}) {
    SCOPED_TRACE(k);
    cv::Mat patternImage;
    preparePatternImage(reference * k, background, patternImage);
    EXPECT_LE(cv::norm(patternImage, referenceImage * k, cv::NORM_INF), k * referenceMax * 1e-5);
  }
}

TEST(PreprocessTest, ZeroBackgroundGivesZeroQuotientNotNaN) {
  // A reference that is 0 everywhere has a background of 0 everywhere.
  cv::Mat referenceImage, background;
  const cv::Mat dark(40, 70, CV_16U, cv::Scalar(0));
  EXPECT_EQ(prepareReferenceImage(dark, referenceImage, background), 40 * 70);
  EXPECT_TRUE(cv::checkRange(referenceImage));
  EXPECT_EQ(cv::countNonZero(referenceImage != 0), 0);

  // A background with a hole: without the fix-up the Gaussian would spread inf/NaN over the
  // 15 x 15 neighbourhood of every zero pixel; away from the hole nothing changes.
  cv::Mat holed(64, 64, CV_32F, cv::Scalar(50));
  holed(cv::Rect(20, 30, 5, 3)).setTo(0);
  const cv::Mat pattern = texturedImage(64, 64, CV_16U, 3000, 4);
  cv::Mat patternImage;
  preparePatternImage(pattern, holed, patternImage);
  EXPECT_TRUE(cv::checkRange(patternImage));
  EXPECT_TRUE(bitIdentical(patternImage, directFlattened(pattern, holed)));
  const cv::Mat uniform(64, 64, CV_32F, cv::Scalar(50));
  const cv::Rect farFromHole(40, 0, 24, 64);
  EXPECT_TRUE(bitIdentical(patternImage(farFromHole), directFlattened(pattern, uniform)(farFromHole)));
}

TEST(PreprocessTest, UnusableFilesGiveAReasonAndNeverThrow) {
  const fs::path dir = scratchDirectory();
  const auto writeBytes = [](const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  const auto truncatedCopy = [&](const std::string& name, const std::string& extension) {
    const fs::path whole = dir / (name + "_whole" + extension);
    cv::imwrite(whole.string(), texturedImage(64, 64, CV_16U, 3000, 5));
    std::ifstream in(whole, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const fs::path cut = dir / (name + extension);
    writeBytes(cut, bytes.substr(0, bytes.size() / 2));
    return cut;
  };
  struct Case {
    const char* name;
    std::function<fs::path()> make;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"missing", [&] { return dir / "no_such_pattern.tiff"; }, "does not exist"},
      {"directory", [&] { return dir; }, "is a directory"},
      {"zero bytes", [&] { writeBytes(dir / "empty.tiff", ""); return dir / "empty.tiff"; },
       "is empty"},
      {"text", [&] { writeBytes(dir / "notes.png", "not an image\n"); return dir / "notes.png"; },
       "cannot be read as an image"},
      {"truncated png", [&] { return truncatedCopy("truncated", ".png"); },
       "cannot be read as an image"},
      {"truncated tiff", [&] { return truncatedCopy("truncated", ".tiff"); },
       "cannot be read as an image"},
      {"colour", [&] {
         cv::imwrite((dir / "colour.png").string(), cv::Mat(64, 64, CV_8UC3, cv::Scalar(1, 2, 3)));
         return dir / "colour.png";
       }, "has 3 channels; a single-channel (grey-scale) pattern is needed"},
  };
  const cv::Mat background(64, 64, CV_32F, cv::Scalar(10));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.make().string();
    cv::Mat raw, image, otherImage;
    std::string reason, referenceReason, patternReason;
    bool read = true, reference = true, pattern = true;
    EXPECT_NO_THROW(read = readPatternFile(path, raw, &reason));
    EXPECT_NO_THROW(reference = prepareReferenceFile(path, image, otherImage, &referenceReason));
    EXPECT_NO_THROW(pattern = preparePatternFile(path, background, image, &patternReason));
    EXPECT_FALSE(read);
    EXPECT_FALSE(reference);
    EXPECT_FALSE(pattern);
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(referenceReason, c.reason);
    EXPECT_EQ(patternReason, c.reason);
    EXPECT_NO_THROW(readPatternFile(path, raw, nullptr));  // the reason is optional
  }

  // A readable pattern of the wrong size, with its size first, as width x height.
  const fs::path small = dir / "small.png";
  cv::imwrite(small.string(), cv::Mat(80, 100, CV_8U, cv::Scalar(9)));
  cv::Mat patternImage;
  std::string reason;
  EXPECT_FALSE(preparePatternFile(small.string(), cv::Mat(48, 64, CV_32F, cv::Scalar(1)), patternImage,
                              &reason));
  EXPECT_EQ(reason, "is 100 x 80 pixels; the reference is 64 x 48");
}

}  // namespace
}  // namespace hrstrain
