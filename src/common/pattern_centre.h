#pragma once
// The pattern centre in the one convention used inside the program.
//
// Every reader converts the file's own convention to this one at the file boundary, and nothing
// else in the program knows any other convention.
//
// Detector image frame: x along image columns (to the right), y along image rows (down), in
// pixels; pixel (column c, row r) stands at (c, r), as in the ROI geometry.
// The pattern centre is the foot of the perpendicular from the beam spot on the sample to the
// screen.
//
//   x = PCx / W   distance of the pattern centre from the left edge, in units of the width W
//   y = PCy / H   distance from the top edge, in units of the height H
//   z = DD  / H   detector distance (beam spot to screen), in units of the height H
//
// This is the convention that the positional configuration calls 2 (and 3), and the one of the
// open h5ebsd files and of Bruker's files. Conversions from the other vendors' conventions live
// in src/io/pattern_centre_conversion.h.

#include <cmath>
#include <limits>

namespace hrstrain {

struct PatternCentre {
  double x = std::numeric_limits<double>::quiet_NaN();  // fraction of W from the left
  double y = std::numeric_limits<double>::quiet_NaN();  // fraction of H from the top
  double z = std::numeric_limits<double>::quiet_NaN();  // detector distance / H

  // A pattern centre is known when all three are finite and the distance is positive.
  bool known() const { return std::isfinite(x) && std::isfinite(y) && std::isfinite(z) && z > 0; }
};

}  // namespace hrstrain
