#pragma once
// Per-point values that a writer needs only at the end of a run (a map's colour range is a
// percentile of the whole scan; the GND differences need every point's neighbours), kept on
// disk instead of in memory: the run's memory stays that of one block whatever the scan's size.
//
// An unnamed temporary file (created in the output directory and unlinked at once, so that it
// disappears with the process, even a killed one) holds `channels` arrays of one double per
// point, channel-major: channel c of point p at byte 8 (c * points + p). A block writes one
// contiguous run per channel; the end reads one whole channel at a time.

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

#include <Eigen/Core>

#include "results/scan_results.h"

namespace hrstrain {

class PointSpill {
 public:
  PointSpill() = default;
  PointSpill(const PointSpill&) = delete;
  PointSpill& operator=(const PointSpill&) = delete;
  ~PointSpill();

  // Creates the file in `directory` for `channels` x `points` doubles. Throws std::runtime_error
  // naming the directory when it cannot.
  void open(const std::string& directory, int channels, int64_t points);
  bool isOpen() const { return fd_ >= 0; }

  // Values of points [first, first + count) of one channel. Throws std::runtime_error (a full
  // disk, an I/O error) naming the output directory.
  void write(int channel, int64_t first, const double* values, int64_t count);
  // Every point of one channel into values (resized to the point count); points never written
  // read as 0.
  void read(int channel, std::vector<double>& values) const;
  // Points [first, first + count) of one channel into values[0 .. count); the same rules.
  void read(int channel, int64_t first, int64_t count, double* values) const;

 private:
  // Byte position of point `first` of `channel` in the file (channel-major, see above).
  off_t byteOffset(int channel, int64_t first) const {
    return static_cast<off_t>((static_cast<int64_t>(channel) * points_ + first) *
                              static_cast<int64_t>(sizeof(double)));
  }

  int fd_ = -1;
  int channels_ = 0;
  int64_t points_ = 0;
  std::string directory_;
};

// What the GND differences need at the end, four channels from `base` on: the block's rotations
// phi_x phi_y phi_z (radians) and its grain ids. `scratch` holds one channel of one block.
void spillRotationsAndGrains(PointSpill& spill, int base, const ScanResults& block,
                             std::vector<double>& scratch);
// The same four channels of points [first, first + count) back: rotation (3 x count) and
// grainId (count entries). `scratch` holds one channel of them.
void readRotationsAndGrains(const PointSpill& spill, int base, int64_t first, int64_t count,
                            Eigen::Matrix<double, 3, Eigen::Dynamic>& rotation,
                            std::vector<int32_t>& grainId, std::vector<double>& scratch);

}  // namespace hrstrain
