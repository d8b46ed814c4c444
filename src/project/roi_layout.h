#pragma once
// The default layout of the regions of interest over a pattern.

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
// Closest spacing of candidate ROI positions, px (image frame).
constexpr int ROI_POSITION_STEP_PX = 32;

struct RoiLayoutRequest {
  int width = 0;                       // pattern width W, px
  int height = 0;                      // pattern height H, px
  int count = DEFAULT_ROI_COUNT;       // ROIs wanted
  int marginPx = DEFAULT_ROI_MARGIN_PX;
  double screenRadiusPx = 0;           // > 0: ROIs lie inside this disc about (W/2, H/2)
};

// Lays out min(count, positions) ROIs of ROI_SIZE x ROI_SIZE px and writes their top-left
// corners (image frame, px) into *corners, sorted by row, then column.
//
// Candidate positions form a grid over the corners that keep the margin (the margin shrinks,
// evenly on both sides, where the pattern is too small for it), at least ROI_POSITION_STEP_PX
// apart along each axis, without those that leave the round screen. When they are fewer than
// MIN_ROI_COUNT or do not differ along both axes (ROI directions in one plane leave the
// displacement gradient undetermined), the margin is dropped. From them, the first ROI
// is the one nearest the pattern's middle and each next one the candidate farthest from all
// chosen so far (first in row-major order on ties): the ROIs spread over both axes, the
// layout is deterministic, and a larger count only adds ROIs.
//
// Returns false with a message when the pattern is smaller than ROI_SIZE, count is below
// MIN_ROI_COUNT, or fewer than MIN_ROI_COUNT positions spread over both axes fit even without
// the margin (square patterns below 288 px).
bool layoutRois(const RoiLayoutRequest& request, RoiCorners* corners, std::string* message);

// True when every ROI of corners lies wholly inside a width x height pattern (and, for
// screenRadiusPx > 0, inside the disc); otherwise false with a message naming the first ROI
// that does not.
bool roisInsidePattern(const RoiCorners& corners, int width, int height, double screenRadiusPx,
                       std::string* message);

}  // namespace hrstrain
