// The box-filter band-pass of the registration (boxBlur, bandPassImage with bandPassBoxes), made
// by hand for speed, against OpenCV's normalised box filter applied three times with the same
// reflect-101 border, the filter it replaces: same values to float rounding on the real silicon
// pattern and on small and odd-shaped images (where the 47-px reach of the three passes runs
// over both image edges, reflected more than once), on a view into a larger image (reflected at
// the view's own edges), in place, and with NaN / inf pixels (blurred as 0, left NaN / inf in the
// band-passed image).
//
// si_in.tiff: H. W. Ånes and J. Hjelen, NTNU 2021, kikuchipy-data "silicon_ebsd_moving_screen",
// CC BY 4.0 (see tests/data/real-si/README.md).

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "correlation/preprocess.h"
#include "correlation/registration.h"
#include "support/roi_fixtures.h"

namespace hrstrain {
namespace {

// The blur as it was made before: three passes of OpenCV's normalised box filter.
cv::Mat openCvBoxBlur(const cv::Mat& image, const std::array<int, 3>& widths) {
  cv::Mat a, b;
  cv::blur(image, a, cv::Size(widths[0], widths[0]), cv::Point(-1, -1), cv::BORDER_REFLECT_101);
  cv::blur(a, b, cv::Size(widths[1], widths[1]), cv::Point(-1, -1), cv::BORDER_REFLECT_101);
  cv::blur(b, a, cv::Size(widths[2], widths[2]), cv::Point(-1, -1), cv::BORDER_REFLECT_101);
  return a;
}

// Largest |a - b| over the pixels where both are finite; the pixels where exactly one is not
// finite count as infinitely different.
double largestDifference(const cv::Mat& a, const cv::Mat& b) {
  EXPECT_EQ(a.size(), b.size());
  EXPECT_EQ(a.type(), CV_32FC1);
  EXPECT_EQ(b.type(), CV_32FC1);
  double largest = 0;
  for (int r = 0; r < a.rows; ++r)
    for (int c = 0; c < a.cols; ++c) {
      const float x = a.at<float>(r, c), y = b.at<float>(r, c);
      if (std::isfinite(x) != std::isfinite(y)) return std::numeric_limits<double>::infinity();
      if (std::isfinite(x)) largest = std::max(largest, std::abs(static_cast<double>(x) - y));
    }
  return largest;
}

// Band contrast on a sloping level with noise, the kind of image the registration filters.
cv::Mat texturedImage(int rows, int columns, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> noise(0, 40);
  cv::Mat image(rows, columns, CV_32FC1);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c)
      image.at<float>(r, c) = 900 + 2.5f * c - 1.5f * r +
                              300 * static_cast<float>(std::sin(0.31 * c + 0.17 * r)) +
                              noise(random);
  return image;
}

cv::Mat siliconPattern() {
  cv::Mat raw, reference, background;
  std::string reason;
  EXPECT_TRUE(readPatternFile(SILICON_PATTERN, raw, &reason)) << reason;
  prepareReferenceImage(raw, reference, background);
  return reference;
}

TEST(BandPass, BoxBlurMatchesOpenCvsBoxFilterToRounding) {
  struct Case {
    std::string name;
    cv::Mat image;
    std::array<int, 3> widths;
  };
  const cv::Mat silicon = siliconPattern();
  ASSERT_FALSE(silicon.empty());
  const cv::Mat wide = texturedImage(97, 203, 2);
  const std::vector<Case> cases = {
      {"silicon, 8 px", silicon, boxWidths(8)},
      {"silicon, 3 px", silicon, boxWidths(3)},
      {"odd 37 x 23 (columns not a multiple of 8), 8 px", texturedImage(23, 37, 1), boxWidths(8)},
      {"5 rows, 300 columns (a strip of fewer than 8 rows)", texturedImage(5, 300, 3),
       boxWidths(8)},
      {"3 columns, reflected many times", texturedImage(50, 3, 4), {15, 17, 17}},
      {"single column", texturedImage(9, 1, 5), boxWidths(8)},
      {"unequal small widths", texturedImage(64, 72, 6), {3, 5, 7}},
      {"width 1 (identity)", texturedImage(16, 16, 7), {1, 1, 1}},
      {"view into a larger image", wide(cv::Rect(13, 7, 150, 61)), boxWidths(8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // On a view OpenCV would read the pixels around it; the filter treats its image as whole,
    // reflected at its own edges, like a copy.
    const cv::Mat expected = openCvBoxBlur(c.image.clone(), c.widths);
    cv::Mat blurred, scratch;
    boxBlur(c.image, c.widths, blurred, scratch);
    // Running sums in double, float results: a few units in the last place of the largest value.
    const double bound = 4 * std::numeric_limits<float>::epsilon() * cv::norm(c.image, cv::NORM_INF);
    EXPECT_LE(largestDifference(blurred, expected), bound);
    // Again with the storage kept (the scan calls it once per point), and in place.
    boxBlur(c.image, c.widths, blurred, scratch);
    EXPECT_LE(largestDifference(blurred, expected), bound);
    cv::Mat inPlace = c.image.clone();
    boxBlur(inPlace, c.widths, inPlace, scratch);
    EXPECT_LE(largestDifference(inPlace, expected), bound);
  }
}

// The band-pass of the programs' options: image less its blur, NaN and inf pixels blurred as 0
// and left as they are, so that they spoil only the ROIs that hold them.
TEST(BandPass, BandPassedImageIsTheImageLessItsBlurAndKeepsNonFinitePixels) {
  const RegistrationOptions options = bandPassRegistrationOptions();
  const std::array<int, 3> widths = boxWidths(options.bandPassSigma);
  cv::Mat withHoles = siliconPattern();
  withHoles.at<float>(0, 0) = std::numeric_limits<float>::quiet_NaN();
  withHoles.at<float>(200, 311) = std::numeric_limits<float>::infinity();
  withHoles.at<float>(479, 17) = -std::numeric_limits<float>::infinity();
  const std::vector<std::pair<std::string, cv::Mat>> images = {
      {"silicon", siliconPattern()}, {"silicon with NaN and inf", withHoles},
      {"odd 41 x 29", texturedImage(29, 41, 8)}};
  for (const auto& [name, image] : images) {
    SCOPED_TRACE(name);
    cv::Mat zeroed = image.clone();
    for (int r = 0; r < zeroed.rows; ++r)
      for (int c = 0; c < zeroed.cols; ++c)
        if (!std::isfinite(zeroed.at<float>(r, c))) zeroed.at<float>(r, c) = 0;
    const cv::Mat expected = image - openCvBoxBlur(zeroed, widths);
    cv::Mat filtered, blurred, scratch;
    bandPassImage(image, options, filtered, blurred, scratch);
    const double bound = 8 * std::numeric_limits<float>::epsilon() * cv::norm(zeroed, cv::NORM_INF);
    EXPECT_LE(largestDifference(filtered, expected), bound);
    for (int r = 0; r < image.rows; ++r)
      for (int c = 0; c < image.cols; ++c)
        if (!std::isfinite(image.at<float>(r, c))) {
          const float in = image.at<float>(r, c), out = filtered.at<float>(r, c);
          EXPECT_TRUE(std::isnan(in) ? std::isnan(out) : out == in) << r << ", " << c;
        }
    cv::Mat inPlace = image.clone();
    bandPassImage(inPlace, options, inPlace, blurred, scratch);
    EXPECT_LE(largestDifference(inPlace, expected), bound);
    // With a low-pass on top, OpenCV's Gaussian less the same blur.
    RegistrationOptions lowPass = options;
    lowPass.lowPassSigma = 1.5;
    cv::Mat smoothed;
    cv::GaussianBlur(image, smoothed, cv::Size(0, 0), 1.5, 1.5, cv::BORDER_REFLECT_101);
    bandPassImage(image, lowPass, filtered, blurred, scratch);
    EXPECT_LE(largestDifference(filtered, smoothed - openCvBoxBlur(zeroed, widths)), bound);
  }
}

}  // namespace
}  // namespace hrstrain
