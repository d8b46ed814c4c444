#include <algorithm>
#include "output/point_spill.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace hrstrain {
namespace {

[[noreturn]] void fail(const std::string& directory, const std::string& what) {
  throw std::runtime_error("temporary map values in " + directory + ": " + what + ": " +
                           std::strerror(errno));
}

}  // namespace

PointSpill::~PointSpill() {
  if (fd_ >= 0) ::close(fd_);
}

void PointSpill::open(const std::string& directory, int channels, int64_t points) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  directory_ = directory;
  channels_ = channels;
  points_ = points;
  std::string name = directory + "/.hrstrain-values-XXXXXX";
  std::vector<char> path(name.begin(), name.end());
  path.push_back('\0');
  fd_ = ::mkstemp(path.data());
  if (fd_ < 0) fail(directory, "cannot create a temporary file");
  ::unlink(path.data());  // gone when closed, or when the process ends in any way
}

void PointSpill::write(int channel, int64_t first, const double* values, int64_t count) {
  const char* data = reinterpret_cast<const char*>(values);
  size_t left = static_cast<size_t>(count) * sizeof(double);
  off_t at = byteOffset(channel, first);
  while (left > 0) {
    const ssize_t done = ::pwrite(fd_, data, left, at);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) fail(directory_, "cannot write");
    data += done;
    at += done;
    left -= static_cast<size_t>(done);
  }
}

void PointSpill::read(int channel, std::vector<double>& values) const {
  values.resize(static_cast<size_t>(points_));
  read(channel, 0, points_, values.data());
}

void PointSpill::read(int channel, int64_t first, int64_t count, double* values) const {
  std::fill(values, values + count, 0.0);
  char* data = reinterpret_cast<char*>(values);
  size_t left = static_cast<size_t>(count) * sizeof(double);
  off_t at = byteOffset(channel, first);
  while (left > 0) {
    const ssize_t done = ::pread(fd_, data, left, at);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) fail(directory_, "cannot read");
    if (done == 0) break;  // past the last value written: zeros
    data += done;
    at += done;
    left -= static_cast<size_t>(done);
  }
}

void spillRotationsAndGrains(PointSpill& spill, int base, const ScanResults& block,
                             std::vector<double>& scratch) {
  const int64_t n = block.size();
  scratch.resize(static_cast<size_t>(n));
  for (int k = 0; k < 3; ++k) {
    for (int64_t i = 0; i < n; ++i) scratch[static_cast<size_t>(i)] = block.rotation(k, i);
    spill.write(base + k, block.firstPoint(), scratch.data(), n);
  }
  for (int64_t i = 0; i < n; ++i)
    scratch[static_cast<size_t>(i)] = block.grainId[static_cast<size_t>(i)];
  spill.write(base + 3, block.firstPoint(), scratch.data(), n);
}

void readRotationsAndGrains(const PointSpill& spill, int base, int64_t first, int64_t count,
                            Eigen::Matrix<double, 3, Eigen::Dynamic>& rotation,
                            std::vector<int32_t>& grainId, std::vector<double>& scratch) {
  scratch.resize(static_cast<size_t>(count));
  rotation.resize(3, count);
  for (int k = 0; k < 3; ++k) {
    spill.read(base + k, first, count, scratch.data());
    for (int64_t p = 0; p < count; ++p) rotation(k, p) = scratch[static_cast<size_t>(p)];
  }
  spill.read(base + 3, first, count, scratch.data());
  grainId.resize(static_cast<size_t>(count));
  for (int64_t p = 0; p < count; ++p)
    grainId[static_cast<size_t>(p)] = static_cast<int32_t>(scratch[static_cast<size_t>(p)]);
}

}  // namespace hrstrain
