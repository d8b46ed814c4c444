#include "correlation/preprocess.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "common/simd_clones.h"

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

namespace {

// The 15 taps of the smoothing Gaussian, as GaussianBlur makes them (sigma 2.6 px, single
// precision, summing to 1).
const float* smoothingTaps() {
  static const std::vector<float> taps = [] {
    const cv::Mat k = cv::getGaussianKernel(SMOOTHING_KERNEL, 0, CV_32F);
    return std::vector<float>(k.ptr<float>(), k.ptr<float>() + SMOOTHING_KERNEL);
  }();
  return taps.data();
}

constexpr int SMOOTHING_RADIUS = SMOOTHING_KERNEL / 2;  // 7


// One row's quotient (q holds the raw row as float, radius slots of room on both sides): divided
// by the background (0 where the background is 0), reflect-101 padded, smoothed along the row
// into target. Built for AVX-512, AVX2 and the baseline, chosen when the program loads.
HRSTRAIN_SIMD_CLONES
void divideAndSmoothRow(float* q, const float* background, int width, const float* g,
                        float* target) {
#pragma omp simd
  for (int x = 0; x < width; ++x) {
    const float b = background[x];
    q[x] = b == 0.0f ? 0.0f : q[x] / (b == 0.0f ? 1.0f : b);
  }
  for (int k = 1; k <= SMOOTHING_RADIUS; ++k) {
    q[-k] = q[k];
    q[width - 1 + k] = q[width - 1 - k];
  }
  const float* padded = q - SMOOTHING_RADIUS;
#pragma omp simd
  for (int x = 0; x < width; ++x) {
    const float* p = padded + x;
    float s = g[SMOOTHING_RADIUS] * p[SMOOTHING_RADIUS];
    for (int k = 0; k < SMOOTHING_RADIUS; ++k) s += g[k] * (p[k] + p[SMOOTHING_KERNEL - 1 - k]);
    target[x] = s;
  }
}

// One output row from the 15 rows smoothed along x (r[7] the row itself), smoothed along y and
// scaled.
HRSTRAIN_SIMD_CLONES
void smoothColumnsRow(const float* const* r, int width, const float* g, float scale,
                      float* target) {
#pragma omp simd
  for (int x = 0; x < width; ++x) {
    float s = g[SMOOTHING_RADIUS] * r[SMOOTHING_RADIUS][x];
    for (int k = 0; k < SMOOTHING_RADIUS; ++k)
      s += g[k] * (r[k][x] + r[SMOOTHING_KERNEL - 1 - k][x]);
    target[x] = s * scale;
  }
}

template <typename Pixel>
void quotientRowSmoothed(const Pixel* raw, const float* background, int width, const float* g,
                         float* padded, float* target) {
  float* q = padded + SMOOTHING_RADIUS;
  for (int x = 0; x < width; ++x) q[x] = static_cast<float>(raw[x]);
  divideAndSmoothRow(q, background, width, g, target);
}

template <typename Pixel>
void flattenRows(const cv::Mat& raw, const cv::Mat& background, cv::Mat& out,
                 std::vector<float>& scratch) {
  const int width = raw.cols, height = raw.rows;
  const float* g = smoothingTaps();
  const size_t ring = static_cast<size_t>(SMOOTHING_KERNEL) * width;
  scratch.resize(ring + width + 2 * SMOOTHING_RADIUS);
  float* rows = scratch.data();
  float* padded = rows + ring;
  auto slot = [&](int i) { return rows + static_cast<size_t>(i % SMOOTHING_KERNEL) * width; };
  auto reflect = [&](int i) { return i < 0 ? -i : (i >= height ? 2 * (height - 1) - i : i); };
  int done = 0;  // rows smoothed along x so far
  const float scale = static_cast<float>(INTENSITY_SCALE);
  for (int y = 0; y < height; ++y) {
    for (; done <= std::min(height - 1, y + SMOOTHING_RADIUS); ++done)
      quotientRowSmoothed(raw.ptr<Pixel>(done), background.ptr<float>(done), width, g, padded,
                          slot(done));
    const float* r[SMOOTHING_KERNEL];
    for (int k = 0; k < SMOOTHING_KERNEL; ++k) r[k] = slot(reflect(y - SMOOTHING_RADIUS + k));
    smoothColumnsRow(r, width, g, scale, out.ptr<float>(y));
  }
}

}  // namespace

bool flattenPatternImage(const cv::Mat& raw, const cv::Mat& referenceBackground,
                         cv::Mat& patternImage, std::vector<float>& scratch,
                         std::string* reason) {
  const int depth = raw.depth();
  const bool own = raw.channels() == 1 && raw.dims == 2 && raw.rows > SMOOTHING_RADIUS &&
                   raw.cols > SMOOTHING_RADIUS && referenceBackground.type() == CV_32FC1 &&
                   raw.size() == referenceBackground.size() &&
                   (depth == CV_8U || depth == CV_16U || depth == CV_16S || depth == CV_32F);
  if (!own) return preparePatternImage(raw, referenceBackground, patternImage, reason);
  return processedWithoutThrowing(reason, [&] {
    patternImage.create(raw.size(), CV_32FC1);
    scratch.reserve(static_cast<size_t>(SMOOTHING_KERNEL + 1) * raw.cols + 2 * SMOOTHING_RADIUS);
    switch (depth) {
      case CV_8U: flattenRows<uint8_t>(raw, referenceBackground, patternImage, scratch); break;
      case CV_16U: flattenRows<uint16_t>(raw, referenceBackground, patternImage, scratch); break;
      case CV_16S: flattenRows<int16_t>(raw, referenceBackground, patternImage, scratch); break;
      default: flattenRows<float>(raw, referenceBackground, patternImage, scratch); break;
    }
  });
}

}  // namespace hrstrain
