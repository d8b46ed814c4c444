#pragma once
// Conversions of the pattern centre from each vendor's convention to the internal one
// (common/pattern_centre.h: x = PCx / W from the left, y = PCy / H from the top, z = DD / H).
//
// Every reader calls one of these at the file boundary, so no other convention travels further
// into the program. W and H are the pattern width and height in pixels, as stored in the
// pattern container (binning included); every screen distance below is measured in those
// pixels, from the top-left corner of the pattern image, x to the right, y down.

#include <string>

#include "common/pattern_centre.h"

namespace hrstrain {

// The units of EDAX y* and z* on a non-square screen. Both vendors' manuals and the public EBSD
// libraries disagree on this; the README section "Pattern-centre
// conventions" gives the evidence.
enum class EdaxScreenUnit {
  // y* and z* in units of the shorter screen side min(W, H) (x* stays a fraction of W).
  // The default: on the usual landscape screen (W >= H) this gives y = 1 - y*, z = z*.
  ShorterSide,
  // y* and z* in units of the width W, as in the Oxford convention.
  Width
};

// EDAX/TSL x*, y*, z* (.ang header, OIM HDF5): x* = PCx / W from the left, y* the pattern
// centre's height above the BOTTOM edge, z* the detector distance, y* and z* in the unit that
// `unit` names (both fractions of the side). Identical for every unit on a square screen.
PatternCentre patternCentreFromEdax(double xStar, double yStar, double zStar, int width,
                                    int height,
                                    EdaxScreenUnit unit = EdaxScreenUnit::ShorterSide);

// Oxford Instruments (H5OINA, AZtec): x = PCx / W from the left, y = height of the pattern
// centre above the BOTTOM edge in units of W, z = DD / W.
PatternCentre patternCentreFromOxford(double x, double y, double z, int width, int height);

// EMsoft version 5 and later: xpc, ypc in pixels from the screen centre (xpc positive towards
// smaller column numbers as the pattern image is stored, ypc positive upwards), L the detector
// distance in micrometres; pixelSizeMicrometres is the size of one pattern pixel on the screen
// (binning included). EMsoft 4 counts xpc with the opposite sign: pass emsoftVersion = 4.
PatternCentre patternCentreFromEmsoft(double xpc, double ypc, double L, int width, int height,
                                      double pixelSizeMicrometres, int emsoftVersion = 5);

// The positional configuration's pattern-centre convention (its last line):
//   1: x = PCx / W from the left, z = DD / W, and the distance of the pattern centre from the
//      TOP edge is (1 - y) W pixels, exactly as the positional program measures it (for a
//      square pattern this is "y from the bottom in units of W");
//   2, 3: the internal convention, unchanged.
// Any other convention gives an unknown pattern centre.
PatternCentre patternCentreFromConfigConvention(int convention, double x, double y, double z,
                                                int width, int height);

// Words for messages and notes, e.g. "x 0.3723, y 0.3107, z 0.9701 (internal: PCx/W from the
// left, PCy/H from the top, DD/H)".
std::string describeInternalPatternCentre(const PatternCentre& pc);

}  // namespace hrstrain
