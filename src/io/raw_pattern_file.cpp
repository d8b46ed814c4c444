#include "io/raw_pattern_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "io/text_fields.h"

namespace hrstrain {

namespace {

bool hostIsLittleEndian() {
  const uint16_t probe = 1;
  unsigned char first;
  std::memcpy(&first, &probe, 1);
  return first == 1;
}

}  // namespace

std::string refuseShortPatternFile(int64_t points, int64_t held, uint64_t fileBytes) {
  const uint64_t missing = points > held ? static_cast<uint64_t>(points - held) : 0;
  const uint64_t mostMissing =
      fileBytes / RUN_BYTES_PER_POINT + static_cast<uint64_t>(io_text::MISSING_POINTS_ALLOWED);
  if (held > 0 && missing <= mostMissing) return "";
  return "its scan grid has " + std::to_string(points) + " points but the file holds " +
         std::to_string(held) + " patterns" +
         (held == 0 ? std::string(": there is nothing to map")
                    : ": the header does not describe this file (a scan stopped early may "
                      "miss at most " + std::to_string(mostMissing) +
                      " points for a file of this size)");
}

RawPatternFile::RawPatternFile(int fd, std::string path, ScanGrid grid, int width, int height,
                               int bytesPerPixel, uint64_t firstPatternOffset,
                               int64_t patternsHeld)
    : fd_(fd),
      path_(std::move(path)),
      grid_(grid),
      width_(width),
      height_(height),
      bytesPerPixel_(bytesPerPixel),
      offset_(firstPatternOffset),
      patternsHeld_(patternsHeld) {
  missingReason_ = "is missing: the file holds " + std::to_string(patternsHeld_) + " of " +
                   std::to_string(grid_.pointCount()) + " patterns";
}

RawPatternFile::~RawPatternFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawPatternFile::readPattern(int row, int column, cv::Mat& raw, std::string* reason) const {
  // Callers read from inside parallel regions: nothing may escape as an exception.
  try {
    return readInto(row, column, raw, reason);
  } catch (...) {
    try {
      if (reason) *reason = "cannot be read: out of memory";
    } catch (...) {
    }
    return false;
  }
}

bool RawPatternFile::readInto(int row, int column, cv::Mat& raw, std::string* reason) const {
  if (!grid_.contains(row, column)) {
    if (reason) *reason = "does not exist: the scan grid has no such point";
    return false;
  }
  const int64_t point = grid_.pointIndex(row, column);
  if (point >= patternsHeld_) {
    if (reason) *reason = missingReason_;
    return false;
  }
  raw.create(height_, width_, bytesPerPixel_ == 1 ? CV_8UC1 : CV_16UC1);
  const size_t bytes = static_cast<size_t>(width_) * height_ * bytesPerPixel_;
  // A freshly created Mat of this size is continuous; a reused one is too, since create()
  // reallocates any Mat whose size or type differ.
  char* target = reinterpret_cast<char*>(raw.data);
  const uint64_t at = offset_ + static_cast<uint64_t>(point) * bytes;
  size_t done = 0;
  while (done < bytes) {
    const ssize_t got = ::pread(fd_, target + done, bytes - done, static_cast<off_t>(at + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (reason) {
        *reason = "cannot be read: ";
        *reason += got < 0 ? std::strerror(errno) : "the file ends early";
      }
      return false;
    }
    done += static_cast<size_t>(got);
  }
  if (bytesPerPixel_ == 2 && !hostIsLittleEndian()) {
    uint16_t* p = reinterpret_cast<uint16_t*>(raw.data);
    for (size_t i = 0; i < bytes / 2; ++i) p[i] = static_cast<uint16_t>((p[i] >> 8) | (p[i] << 8));
  }
  return true;
}

void RawPatternFile::describePattern(int row, int column, std::string& label) const {
  char number[24];
  const auto end =
      std::to_chars(number, number + sizeof number, grid_.pointIndex(row, column)).ptr;
  label += "pattern ";
  label.append(number, end);
  label += " of '";
  label += path_;
  label += "'";
}

}  // namespace hrstrain
