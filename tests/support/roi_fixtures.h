#pragma once
// Small fixtures shared by the correlation tests.

#include <initializer_list>
#include <string>
#include <utility>

#include "common/run_config.h"

namespace hrstrain {

// The real silicon pattern shipped with the tests (480 x 480, 8 bit, raw).
inline const std::string SILICON_PATTERN = std::string(HRSTRAIN_TEST_DATA) + "/real-si/si_in.tiff";

// An ROI table from (x, y) corners: x = image column of the left edge, y = row of the top edge.
inline RoiCorners cornersOf(std::initializer_list<std::pair<int, int>> xy) {
  RoiCorners corners(static_cast<Eigen::Index>(xy.size()), 2);
  int l = 0;
  for (const auto& [x, y] : xy) {
    corners(l, 0) = x;
    corners(l, 1) = y;
    ++l;
  }
  return corners;
}

}  // namespace hrstrain
