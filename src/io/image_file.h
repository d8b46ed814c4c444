#pragma once
// One pattern image file, read as it is stored.

#include <string>

#include <opencv2/core.hpp>

namespace hrstrain {

// Reads an image file unchanged (no colour conversion, no change of bit depth): a single-channel
// image of the file's own depth, image frame (row 0 = top). Returns false with a reason that
// completes a sentence about the file ("does not exist", "is a directory", "is empty", "cannot
// be read as an image", "has 3 channels; ...") when it cannot be used as a single-channel
// pattern. Allocates nothing of its own; the decoder makes a new image per call.
bool readPatternFile(const std::string& path, cv::Mat& raw, std::string* reason);

}  // namespace hrstrain
