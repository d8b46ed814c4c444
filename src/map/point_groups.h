#pragma once
// Which mapped points share a detector geometry (one pattern centre) and a stiffness (one
// orientation), so that a run prepares each distinct one once.

#include <array>
#include <cstdint>
#include <vector>

#include "map/resolve.h"

namespace hrstrain {

// Pattern centres closer than this in every component (fractions of W or H) share a geometry:
// 1e-5 of a 1000 px screen is 0.01 px, far below what a calibration knows, and the ROI
// directions it changes move a measured distortion of 1e-3 by about 1e-8.
constexpr double PATTERN_CENTRE_TOLERANCE = 1e-5;

struct PointGroups {
  int64_t first = 0;                                     // grid point of entry 0 below
  std::vector<PatternCentre> patternCentres;             // distinct, in order of first use
  std::vector<int32_t> patternCentreOfPoint;             // per grid point from first; -1: not mapped
  std::vector<std::array<double, 3>> orientations;       // distinct Bunge angles, radians
  std::vector<int> orientationPhase;                     // the phase number of each (its crystal)
  std::vector<int32_t> orientationOfPoint;               // per grid point from first; -1: not mapped
};

// Groups the Indexed points of run.points (row-major) in [first, end) (end < 0: to the scan's
// end). Orientations are grouped only when exactly equal and of one phase (a scan with one orientation, such as a
// converted config, gives one group); pattern centres when they agree within `tolerance` in x,
// y and z, each group keeping the first centre of the range met in row-major order.
PointGroups groupPoints(const ResolvedRun& run, int64_t first, int64_t end,
                        double tolerance = PATTERN_CENTRE_TOLERANCE);
inline PointGroups groupPoints(const ResolvedRun& run,
                               double tolerance = PATTERN_CENTRE_TOLERANCE) {
  return groupPoints(run, 0, -1, tolerance);
}

}  // namespace hrstrain
