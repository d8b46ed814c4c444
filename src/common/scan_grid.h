#pragma once
// The scan grid: where every point of a scan sits, and the one point numbering used everywhere.

#include <cstdint>

namespace hrstrain {

// A rectangular scan of rows x columns points. Map frame: column index along the beam's fast
// scan direction (map x, to the right in every map image), row index along the slow direction
// (map y, down in every map image), both from 0 at the first point acquired.
//
// Points are numbered row-major: point = row * columns + column. Every per-point array of the
// project (results, indexing data, pattern containers) uses this numbering.
struct ScanGrid {
  int32_t rows = 0;
  int32_t columns = 0;
  double stepX = 0;  // micrometres between neighbouring columns (0: unknown)
  double stepY = 0;  // micrometres between neighbouring rows (0: unknown)

  int64_t pointCount() const { return static_cast<int64_t>(rows) * columns; }
  int64_t pointIndex(int row, int column) const {
    return static_cast<int64_t>(row) * columns + column;
  }
  int32_t rowOf(int64_t point) const { return static_cast<int32_t>(point / columns); }
  int32_t columnOf(int64_t point) const { return static_cast<int32_t>(point % columns); }
  bool contains(int row, int column) const {
    return row >= 0 && row < rows && column >= 0 && column < columns;
  }
};

}  // namespace hrstrain
