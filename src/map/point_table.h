#pragma once
// The indexing of every grid point of a run (row-major, ScanGrid::pointIndex): one entry per
// point, or, for a scan the project describes by one orientation and one pattern centre
// ([scan] orientation_euler_deg with a map-wide centre), one entry that stands for every point,
// so that the run's description does not grow with the scan (a 10^6-point scan would otherwise
// hold 80 MB of identical entries). Orientations in radians, crystal -> sample frame; pattern
// centres in the internal convention (io/indexing.h).

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "io/indexing.h"

namespace hrstrain {

class PointTable {
 public:
  PointTable() = default;
  // One entry per point.
  PointTable(std::vector<PointIndexing> points)  // NOLINT: a vector is a table of its points
      : points_(std::move(points)), count_(points_.size()) {}

  // count points, every one described by point.
  static PointTable uniform(const PointIndexing& point, size_t count) {
    PointTable table;
    table.points_.assign(1, point);
    table.count_ = count;
    table.uniform_ = true;
    return table;
  }

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // True when one entry stands for every point (see uniformEntry).
  bool isUniform() const { return uniform_; }

  // Point p's entry (p < size()).
  const PointIndexing& operator[](size_t p) const { return uniform_ ? points_[0] : points_[p]; }

  // The one entry of a uniform table; changing it changes every point.
  PointIndexing& uniformEntry() { return points_[0]; }

  // Point p's own entry, to change that point alone: a uniform table is first expanded to one
  // entry per point.
  PointIndexing& mutableAt(size_t p) {
    expand();
    return points_[p];
  }

  // n points of default entries (a per-point table).
  void resize(size_t n) {
    expand();
    points_.resize(n);
    count_ = n;
  }

  // Hands the entries out, one per point (a uniform table is expanded first), and leaves the
  // table empty.
  std::vector<PointIndexing> release() {
    expand();
    std::vector<PointIndexing> out = std::move(points_);
    points_.clear();
    count_ = 0;
    return out;
  }

 private:
  void expand() {
    if (!uniform_) return;
    const PointIndexing point = points_.empty() ? PointIndexing() : points_[0];
    points_.assign(count_, point);
    uniform_ = false;
  }

  std::vector<PointIndexing> points_;
  size_t count_ = 0;
  bool uniform_ = false;
};

}  // namespace hrstrain
