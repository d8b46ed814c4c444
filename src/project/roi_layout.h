#pragma once
// The default layout of the regions of interest over a pattern.

#include <algorithm>
#include <string>

#include "common/run_config.h"

namespace hrstrain {

// Default ROI count: enough equations for a well-conditioned fit of the eight unknowns of the
// displacement gradient on the usual 480 px and larger patterns. Smaller patterns get as many
// as there are distinct positions (see layoutRois).
constexpr int DEFAULT_ROI_COUNT = 20;
// Default distance of every ROI from the pattern edge, px: keeps the ROIs off the edge rows
// and columns, where the screen's rim and the background flattening are least reliable.
constexpr int DEFAULT_ROI_MARGIN_PX = 16;
// Two equations per ROI, eight unknowns.
constexpr int MIN_ROI_COUNT = 4;
// Closest spacing of candidate ROI positions: an eighth of the ROI (32 px for 256 px ROIs).
inline int roiPositionStepPx(int roiSize) { return std::max(4, roiSize / 8); }
// Smallest distance of a ROI from the pattern edge that every estimator can measure, px: the
// registration's B-spline model reads one pixel before a ROI's first row and column and two
// after its last, and a pattern moved by a sub-pixel shift towards the edge needs one more.
// The layout never places a ROI closer, and [rois] margin_px may not ask for less.
constexpr int MIN_ROI_MARGIN_PX = 4;
// The smallest pattern side a run accepts, px: one smallest ROI with the least margin.
constexpr int MIN_PATTERN_SIZE_PX = MIN_ROI_SIZE + 2 * MIN_ROI_MARGIN_PX;  // 40

// The default ROI size for width x height px patterns: the largest supported size
// (isSupportedRoiSize) not above 8/15 of the shorter side, and at most 256 px. 8/15 of the side
// leaves, beside one ROI, room for candidate positions an eighth of a ROI apart along both axes
// with the default margin (the fit needs ROI directions spread over both axes); 256 px is where
// the noise-free error is already below 1e-4 and a larger ROI only costs (a transform grows as
// size^2 log size). 480 px and larger patterns keep the 256 px ROIs of the positional programs;
// 0 when the pattern is too small for the smallest ROI (32 px: patterns below 60 px).
int defaultRoiSize(int width, int height);

struct RoiLayoutRequest {
  int width = 0;                       // pattern width W, px
  int height = 0;                      // pattern height H, px
  int roiSize = LEGACY_ROI_SIZE;       // ROI edge, px
  int count = DEFAULT_ROI_COUNT;       // ROIs wanted
  int marginPx = DEFAULT_ROI_MARGIN_PX;
  double screenRadiusPx = 0;           // > 0: ROIs lie inside this disc about (W/2, H/2)
};

// Lays out min(count, positions) ROIs of roiSize x roiSize px and writes their top-left
// corners (image frame, px) into *corners, sorted by row, then column.
//
// Candidate positions form a grid over the corners that keep the margin (the margin shrinks,
// evenly on both sides, where the pattern is too small for it, never below
// MIN_ROI_MARGIN_PX), at least roiPositionStepPx apart along each axis, without those that
// leave the round screen. When they are fewer than MIN_ROI_COUNT or do not differ along both
// axes (ROI directions in one plane leave the displacement gradient undetermined), the margin
// is reduced to MIN_ROI_MARGIN_PX. From them, the first ROI is the one nearest the pattern's
// middle and each next one the candidate farthest from all chosen so far (first in row-major
// order on ties): the ROIs spread over both axes, the layout is deterministic, and a larger
// count only adds ROIs.
//
// Returns false with a message when the pattern is smaller than one ROI with the least margin,
// count is below MIN_ROI_COUNT, or fewer than MIN_ROI_COUNT positions spread over both axes fit
// even with the least margin.
bool layoutRois(const RoiLayoutRequest& request, RoiCorners* corners, std::string* message);

// True when every ROI of corners lies wholly inside a width x height pattern (and, for
// screenRadiusPx > 0, inside the disc); otherwise false with a message naming the first ROI
// that does not.
bool roisInsidePattern(const RoiSet& rois, int width, int height, double screenRadiusPx,
                       std::string* message);

// True when every ROI of corners (inside a width x height px pattern) keeps at least marginPx
// px to each pattern edge; otherwise false with a message naming the first ROI that does not,
// the edge and the distance.
bool roisClearOfEdge(const RoiSet& rois, int width, int height, int marginPx,
                     std::string* message);

}  // namespace hrstrain
