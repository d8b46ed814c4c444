#pragma once
// Pattern flattening: the reference's slowly varying background is divided out of every
// pattern, fine noise is smoothed with a small Gaussian, and the result is scaled.
//
// Images are single-channel CV_32F, row = image y (down), column = image x (right).

#include <string>

#include <opencv2/core.hpp>

namespace hrstrain {

constexpr int BACKGROUND_KERNEL = 51;     // box mean edge, pixels
constexpr int BACKGROUND_PASSES = 30;     // box passes (about a Gaussian of sigma 81 px)
constexpr int SMOOTHING_KERNEL = 15;      // Gaussian kernel edge, pixels (sigma 2.6 px)
constexpr double INTENSITY_SCALE = 40000; // factor applied to every flattened pattern

// Reads an image file unchanged (no colour conversion, no change of bit depth). Returns false
// with a reason ("cannot be read as an image", "has 3 channels", ...) when it cannot be used as
// a single-channel pattern.
bool readPatternFile(const std::string& path, cv::Mat& raw, std::string* reason);

// Reference preparation on a decoded single-channel image. referenceBackground = 30 passes of
// the 51 x 51 normalised box (reflect-101) over the image as float; referenceImage =
// Gaussian15(image / background) * 40000. Returns the number of background pixels that are 0
// (where the quotient is defined as 0 instead of IEEE's inf or NaN).
int prepareReferenceImage(const cv::Mat& raw, cv::Mat& referenceImage,
                          cv::Mat& referenceBackground);

// File version: false with a reason when the file cannot be used (see readPatternFile). When
// zeroBackgroundPixels is given it receives the count of background pixels that are 0.
bool prepareReference(const std::string& path, cv::Mat& referenceImage,
                      cv::Mat& referenceBackground, std::string* reason,
                      int* zeroBackgroundPixels = nullptr);

// Scan pattern flattening on a decoded image of the background's size:
// patternImage = Gaussian15(raw / referenceBackground) * 40000, reusing patternImage's storage.
void preparePatternImage(const cv::Mat& raw, const cv::Mat& referenceBackground,
                         cv::Mat& patternImage);

// File version: false with a reason when the file cannot be read, has more than one channel or
// differs in size from the background; patternImage is then unspecified.
bool preparePattern(const std::string& path, const cv::Mat& referenceBackground,
                    cv::Mat& patternImage, std::string* reason);

}  // namespace hrstrain
