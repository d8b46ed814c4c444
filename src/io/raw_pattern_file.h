#pragma once
// A pattern file that holds its patterns back to back, each H x W pixels row-major, one per
// scan point in row-major order, after a header of a known size: EDAX UP1/UP2 and NORDIF
// Pattern.dat. Reads with pread, so several threads can read different points at once and the
// file is never loaded whole.

#include <cstdint>
#include <string>

#include "io/pattern_source.h"

namespace hrstrain {

// A scan grid larger than the patterns a file holds is read (a scan stopped early: the
// missing points have no pattern), but every grid point costs the run its bookkeeping (about
// RUN_BYTES_PER_POINT bytes of indexing, grains and results) whether its pattern exists or not.
// So the missing points may cost at most the file's own size, plus the bookkeeping of
// io_text::MISSING_POINTS_ALLOWED points: a 42-byte header declaring 2^31 points is refused,
// not allowed to ask for 500 GB.
constexpr int64_t RUN_BYTES_PER_POINT = 256;
// "" when a grid of `points` points may be read from a file of fileBytes bytes holding `held`
// of their patterns; otherwise the refusal's end, with both figures.
std::string refuseShortPatternFile(int64_t points, int64_t held, uint64_t fileBytes);

class RawPatternFile : public PatternSource {
 public:
  // fd is owned (closed by the destructor). bytesPerPixel 1 (CV_8U) or 2 (CV_16U, little
  // endian). patternsHeld is the number of whole patterns in the file.
  RawPatternFile(int fd, std::string path, ScanGrid grid, int width, int height,
                 int bytesPerPixel, uint64_t firstPatternOffset, int64_t patternsHeld);
  ~RawPatternFile() override;
  RawPatternFile(const RawPatternFile&) = delete;
  RawPatternFile& operator=(const RawPatternFile&) = delete;

  ScanGrid grid() const override { return grid_; }
  int patternWidth() const override { return width_; }
  int patternHeight() const override { return height_; }
  bool readPattern(int row, int column, cv::Mat& raw, std::string* reason) const override;
  void describePattern(int row, int column, std::string& label) const override;

  int64_t patternsHeld() const { return patternsHeld_; }

 private:
  bool readInto(int row, int column, cv::Mat& raw, std::string* reason) const;

  int fd_;
  std::string path_;
  ScanGrid grid_;
  int width_, height_, bytesPerPixel_;
  uint64_t offset_;
  int64_t patternsHeld_;
  std::string missingReason_;  // "is missing: the file holds N of M patterns"
};

}  // namespace hrstrain
