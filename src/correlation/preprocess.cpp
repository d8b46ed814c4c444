#include "correlation/preprocess.h"

#include <cstdint>
#include <cstring>
#include <exception>
#include <utility>

#include <opencv2/imgproc.hpp>

namespace hrstrain {

namespace {

void setReason(std::string* reason, std::string text) {
  if (reason != nullptr) *reason = std::move(text);
}

std::string sizeText(const cv::Mat& image) {
  return std::to_string(image.cols) + " x " + std::to_string(image.rows);
}

// True when no pixel of a CV_32FC1 image is inf or NaN. A float is not finite exactly when its
// exponent bits are all set; adding one exponent step to the masked exponent then carries into
// the sign bit. Branch-free, so the compiler vectorises it.
bool allFinite(const cv::Mat& image) {
  uint32_t flags = 0;
  for (int r = 0; r < image.rows; ++r) {
    const float* row = image.ptr<float>(r);
    for (int c = 0; c < image.cols; ++c) {
      uint32_t bits;
      std::memcpy(&bits, row + c, sizeof bits);
      flags |= (bits & 0x7f800000u) + 0x00800000u;
    }
  }
  return (flags & 0x80000000u) == 0;
}

// quotient = dividend / background, element by element, 32-bit float (image frame; intensity
// relative to the reference background, no unit). Where the background is exactly 0 (only where
// the reference is 0 over a neighbourhood hundreds of pixels wide) the quotient is set to 0:
// IEEE division gives inf or NaN there, and the 15 x 15 Gaussian that follows would smear it
// over every pixel within 7 of the hole. A zero divisor always leaves a non-finite quotient, so
// the per-pattern cost of the guard is one read of the quotient; the zero mask is only built
// when that finds something. quotient may be the dividend itself.
void divideByBackground(const cv::Mat& dividend, const cv::Mat& background, cv::Mat& quotient) {
  cv::divide(dividend, background, quotient, 1, CV_32F);
  if (!allFinite(quotient)) quotient.setTo(0, background == 0);
}

// Smoothing and scaling shared by the reference and every scan pattern, in place.
void smoothAndScale(cv::Mat& image) {
  cv::GaussianBlur(image, image, cv::Size(SMOOTHING_KERNEL, SMOOTHING_KERNEL), 0, 0,
                   cv::BORDER_REFLECT_101);
  image *= INTENSITY_SCALE;
}

}  // namespace

int prepareReferenceImage(const cv::Mat& raw, cv::Mat& referenceImage,
                          cv::Mat& referenceBackground) {
  cv::Mat image;
  raw.convertTo(image, CV_32F, 1, 0);

  // Background: repeated box means of the reference converge to a wide Gaussian (sigma about
  // 81 px) that follows the slowly varying intensity and ignores the Kikuchi bands. Each pass
  // filters the previous pass's result; two buffers are swapped so no pass reads pixels it has
  // already overwritten.
  cv::Mat background = image.clone();
  cv::Mat scratch(background.size(), CV_32FC1);
  for (int pass = 0; pass < BACKGROUND_PASSES; ++pass) {
    cv::blur(background, scratch, cv::Size(BACKGROUND_KERNEL, BACKGROUND_KERNEL),
             cv::Point(-1, -1), cv::BORDER_REFLECT_101);
    cv::swap(background, scratch);
  }
  const int zeroCount = background.empty() ? 0 : cv::countNonZero(background == 0);

  divideByBackground(image, background, image);
  smoothAndScale(image);
  referenceImage = image;
  referenceBackground = background;
  return zeroCount;
}

namespace {
// Runs one processing step of a decoded image; an exception from the image library (a corrupt
// image it decoded, an allocation that failed) becomes a reason instead of leaving the caller.
template <typename Step>
bool processedWithoutThrowing(std::string* reason, Step step) {
  try {
    step();
    return true;
  } catch (const std::exception& error) {
    setReason(reason, std::string("cannot be processed: ") + error.what());
  } catch (...) {
    setReason(reason, "cannot be processed");
  }
  return false;
}
}  // namespace

bool prepareReferenceImage(const cv::Mat& raw, cv::Mat& referenceImage,
                           cv::Mat& referenceBackground, int* zeroBackgroundPixels,
                           std::string* reason) {
  return processedWithoutThrowing(reason, [&] {
    const int zeros = prepareReferenceImage(raw, referenceImage, referenceBackground);
    if (zeroBackgroundPixels != nullptr) *zeroBackgroundPixels = zeros;
  });
}

void preparePatternImage(const cv::Mat& raw, const cv::Mat& referenceBackground,
                         cv::Mat& patternImage) {
  // convertTo and divideByBackground keep patternImage's buffer when its size and type already
  // match, so a worker thread allocates its pattern image once.
  raw.convertTo(patternImage, CV_32F, 1, 0);
  divideByBackground(patternImage, referenceBackground, patternImage);
  smoothAndScale(patternImage);
}

bool preparePatternImage(const cv::Mat& raw, const cv::Mat& referenceBackground,
                         cv::Mat& patternImage, std::string* reason) {
  if (raw.size() != referenceBackground.size()) {
    setReason(reason, "is " + sizeText(raw) + " pixels; the reference is " +
                          sizeText(referenceBackground));
    return false;
  }
  return processedWithoutThrowing(
      reason, [&] { preparePatternImage(raw, referenceBackground, patternImage); });
}

}  // namespace hrstrain
