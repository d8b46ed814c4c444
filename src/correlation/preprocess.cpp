#include "correlation/preprocess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <utility>

#include <opencv2/imgcodecs.hpp>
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

bool readPatternFile(const std::string& path, cv::Mat& raw, std::string* reason) {
  raw.release();
  try {
    // The image reader says only "no image" in every failing case; look at the file first so
    // the reason is useful.
    // stat(), not std::filesystem: a filesystem path would copy the name to the heap for
    // every pattern.
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        setReason(reason, "does not exist");
        return false;
      }
    } else if (S_ISDIR(status.st_mode)) {
      setReason(reason, "is a directory");
      return false;
    }
    // Plain descriptor calls: a stream would allocate its buffer for every pattern.
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
      setReason(reason, "cannot be opened");
      return false;
    }
    char first = 0;
    ssize_t got;
    do {
      got = ::read(file, &first, 1);
    } while (got < 0 && errno == EINTR);
    ::close(file);
    if (got <= 0) {
      setReason(reason, got == 0 ? "is empty" : "cannot be opened");
      return false;
    }
    raw = cv::imread(path, cv::IMREAD_UNCHANGED);
  } catch (const std::exception&) {
    raw.release();
  } catch (...) {
    raw.release();
  }
  if (raw.empty()) {
    setReason(reason, "cannot be read as an image");
    return false;
  }
  if (raw.channels() != 1) {
    setReason(reason, "has " + std::to_string(raw.channels()) +
                          " channels; a single-channel (grey-scale) pattern is needed");
    raw.release();
    return false;
  }
  return true;
}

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

bool prepareReference(const std::string& path, cv::Mat& referenceImage,
                      cv::Mat& referenceBackground, std::string* reason,
                      int* zeroBackgroundPixels) {
  cv::Mat raw;
  if (!readPatternFile(path, raw, reason)) return false;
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

bool preparePattern(const std::string& path, const cv::Mat& referenceBackground,
                    cv::Mat& patternImage, std::string* reason) {
  cv::Mat raw;
  if (!readPatternFile(path, raw, reason)) return false;
  if (raw.size() != referenceBackground.size()) {
    setReason(reason, "is " + sizeText(raw) + " pixels; the reference is " +
                          sizeText(referenceBackground));
    return false;
  }
  return processedWithoutThrowing(
      reason, [&] { preparePatternImage(raw, referenceBackground, patternImage); });
}

}  // namespace hrstrain
