#pragma once
// Detector geometry: pattern-centre conventions, per-ROI directions and their derivatives,
// and the matrix of the per-point least-squares system.
//
// Frames. Detector frame: x along image columns but pointing to smaller column numbers,
// y along image rows (down), z from the pattern centre towards the sample (the detector
// distance). Sample frame: reached from the detector frame by detectorToSample. Lengths are in
// the unit of pixelSize, which cancels in every strain and rotation.

#include <cmath>
#include <limits>
#include <vector>

#include <Eigen/Core>

#include "common/run_config.h"

namespace hrstrain {

// pi * (90 - sampleTilt) / 180, radians, sampleTilt in degrees. The angle between detector and
// sample frames is 90 - tilt + camera elevation: a caller with an elevated camera passes
// sampleTilt - elevation. A whole number of degrees gives exactly the angle of an integer
// difference.
double frameAngle(double sampleTilt);

// Frame change from detector to sample axes: X = -a, Y = cos(t)(-b) - sin(t)c,
// Z = sin(t)(-b) + cos(t)c with t = frameAngle(sampleTilt).
Eigen::Vector3d detectorToSample(double a, double b, double c, double sampleTilt);

// Vector from the pattern centre to the detector point (cx, cy) (image column and row, pixels)
// in the detector frame, in the unit of pixelSize, for values.pcConvention 1, 2 or 3.
// Convention 1 scales all three fractions by patternWidth and counts pcY from the opposite edge;
// conventions 2 and 3 scale pcY and pcZ by patternHeight. Any other convention: NaN components.
Eigen::Vector3d patternCentreVector(const RunValues& values, double cx, double cy);

// Per ROI i: the ROI direction in the sample frame, scaled to length rZ (sampleDirX/Y/Z[i]), and
// directionJacobian[i], the 3 x 3 matrix that turns a detector-frame shift of the ROI centre
// into the change of that scaled direction (third column zero).
struct RoiGeometry {
  std::vector<double> sampleDirX;
  std::vector<double> sampleDirY;
  std::vector<double> sampleDirZ;
  std::vector<Eigen::Matrix3d> directionJacobian;
};

// Where the source point of a pattern stands relative to the screen, in image pixels: the
// pattern centre (column pcCol, row pcRow; the foot of the perpendicular from the source point to
// the screen) and the detector distance (source point to screen). Unknown: NaN.
struct ScreenGeometry {
  double pcCol = std::numeric_limits<double>::quiet_NaN();     // image columns, px
  double pcRow = std::numeric_limits<double>::quiet_NaN();     // image rows, px
  double distance = std::numeric_limits<double>::quiet_NaN();  // px
  bool known() const {
    return std::isfinite(pcCol) && std::isfinite(pcRow) && std::isfinite(distance) &&
           distance > 0;
  }
  bool operator==(const ScreenGeometry& o) const {
    return pcCol == o.pcCol && pcRow == o.pcRow && distance == o.distance;
  }
  bool operator!=(const ScreenGeometry& o) const { return !(*this == o); }
};

// The screen geometry of values' pattern centre (conventions 1, 2, 3 as patternCentreVector;
// any other: unknown), in image pixels whatever values.pixelSize.
ScreenGeometry screenGeometry(const RunValues& values);

// The screen point (image column, row; px) at which a direction seen at (col, row) from the
// source point of `from` is seen from the source point of `to`. A direction d meets the screen
// at s = PC + DD (d_x / d_z, d_y / d_z) (d_z along the screen normal), so from the two source
// points s' = PC' + (DD' / DD) (s - PC): exactly a magnification about the pattern centre and a
// translation, whatever the direction. For an undistorted lattice this is the whole difference
// between the two patterns.
inline Eigen::Vector2d seenFrom(const ScreenGeometry& from, const ScreenGeometry& to, double col,
                                double row) {
  const double k = to.distance / from.distance;
  return Eigen::Vector2d(to.pcCol + k * (col - from.pcCol), to.pcRow + k * (row - from.pcRow));
}

// ROI centres, image column and row (px), one row per ROI: corner + roiSize / 2 (integer
// division, as the positional programs always placed them).
using RoiCentres = Eigen::Matrix<double, Eigen::Dynamic, 2>;
RoiCentres roiCentres(const RoiCorners& corners, int roiSize);

// Builds RoiGeometry for every row of corners (ROI centre = corner + values.roiSize / 2, 128 for
// the positional programs' 256 px ROIs). Requires
// values.pcConvention in {1, 2, 3}; the driver refuses other values before calling.
RoiGeometry buildRoiGeometry(const RunValues& values, const RoiCorners& corners);
// The same for ROI centres anywhere on the screen (image column and row, px): a point seen from
// another source point than its reference's is measured at the centres of the reference's ROIs
// as that source sees them (seenFrom).
RoiGeometry buildRoiGeometryAt(const RunValues& values, const RoiCentres& centres);

// 2N x 8 design matrix, rows 2i and 2i + 1 from ROI i; every entry written, zeros included.
// Column c multiplies gradient entry Gc (see solver/solver.h).
using DesignMatrix = Eigen::MatrixXd;
DesignMatrix buildDesignMatrix(const RoiGeometry& geometry);

}  // namespace hrstrain
