#include "io/pattern_centre_conversion.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace hrstrain {

namespace {

PatternCentre unknownPatternCentre() { return PatternCentre(); }

bool usableSize(int width, int height) { return width > 0 && height > 0; }

}  // namespace

PatternCentre patternCentreFromEdax(double xStar, double yStar, double zStar, int width,
                                    int height, EdaxScreenUnit unit) {
  if (!usableSize(width, height)) return unknownPatternCentre();
  const double w = width;
  const double h = height;
  // Length (pixels) of the unit in which y* and z* are given.
  const double side = unit == EdaxScreenUnit::ShorterSide ? std::min(w, h) : w;
  PatternCentre pc;
  pc.x = xStar;
  // y* counts up from the bottom edge; the internal y counts down from the top edge.
  pc.y = (h - yStar * side) / h;
  pc.z = zStar * side / h;
  return pc;
}

PatternCentre patternCentreFromOxford(double x, double y, double z, int width, int height) {
  if (!usableSize(width, height)) return unknownPatternCentre();
  const double w = width;
  const double h = height;
  PatternCentre pc;
  pc.x = x;
  pc.y = (h - y * w) / h;  // y W pixels above the bottom edge = H - y W pixels below the top
  pc.z = z * w / h;
  return pc;
}

PatternCentre patternCentreFromEmsoft(double xpc, double ypc, double L, int width, int height,
                                      double pixelSizeMicrometres, int emsoftVersion) {
  if (!usableSize(width, height) || !(pixelSizeMicrometres > 0)) return unknownPatternCentre();
  const double w = width;
  const double h = height;
  // Version 5 looks at the screen from the detector towards the sample, as the vendors store
  // the pattern image; version 4 looked from the sample, which mirrors the sign of xpc.
  const double xSign = emsoftVersion >= 5 ? -1.0 : 1.0;
  PatternCentre pc;
  pc.x = 0.5 + xSign * xpc / w;
  pc.y = 0.5 - ypc / h;  // ypc counts upwards from the centre, y downwards from the top
  pc.z = L / (pixelSizeMicrometres * h);
  return pc;
}

PatternCentre patternCentreFromConfigConvention(int convention, double x, double y, double z,
                                                int width, int height) {
  if (!usableSize(width, height)) return unknownPatternCentre();
  const double w = width;
  const double h = height;
  PatternCentre pc;
  switch (convention) {
    case 1:
      // The positional program places the pattern centre (1 - y) W pixels below the top edge
      // and the screen z W pixels from the source point.
      pc.x = x;
      pc.y = (1.0 - y) * w / h;
      pc.z = z * w / h;
      return pc;
    case 2:
    case 3:
      pc.x = x;
      pc.y = y;
      pc.z = z;
      return pc;
    default:
      return unknownPatternCentre();
  }
}

std::string describeInternalPatternCentre(const PatternCentre& pc) {
  char text[160];
  std::snprintf(text, sizeof text,
                "x %.6g, y %.6g, z %.6g (PCx/W from the left, PCy/H from the top, DD/H)", pc.x,
                pc.y, pc.z);
  return text;
}

}  // namespace hrstrain
