#pragma once
// Where a scan point's pattern comes from.
//
// A PatternSource hands out the decoded grey image of any point of its scan grid, whatever holds
// it: one image file per point, a vendor's binary pattern file, an HDF5 container. Nothing
// downstream of a source knows the format.

#include <cstdint>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "common/scan_grid.h"

namespace hrstrain {

class PatternSource {
 public:
  virtual ~PatternSource() = default;

  // The scan grid the source's patterns cover (steps in micrometres, 0 where the source does
  // not know them).
  virtual ScanGrid grid() const = 0;

  // Pattern size in pixels (image frame: width = columns, height = rows). Every pattern of the
  // source has this size.
  virtual int patternWidth() const = 0;
  virtual int patternHeight() const = 0;

  // Reads the pattern of point (row, column) into raw: single channel, the container's own
  // depth (CV_8U, CV_16U, CV_16S or CV_32F), raw values, image frame (row 0 = top of the
  // screen). raw's storage is reused when it already has the size and type, so a caller that
  // keeps raw per thread does not allocate per point.
  //
  // Returns false, with a short reason that completes the sentence "<point label> <reason>"
  // (e.g. "does not exist", "is missing: the file holds 120 of 400 patterns"), when the point
  // has no usable pattern. Thread-safe: several threads may read different points at once.
  virtual bool readPattern(int row, int column, cv::Mat& raw, std::string* reason) const = 0;

  // Appends to label the words that name point (row, column)'s pattern in messages:
  // "pattern 'patterns/scan_3_12.tiff'" for a file per point, "pattern 1234 of 'scan.up2'" for
  // a container. Allocation-free once label has grown to its longest.
  virtual void describePattern(int row, int column, std::string& label) const = 0;

  // The static background the acquisition recorded (same size as the patterns, CV_32F), or an
  // empty matrix when the source has none.
  virtual cv::Mat staticBackground() const { return cv::Mat(); }
};

}  // namespace hrstrain
