#pragma once
// Detector geometry: pattern-centre conventions, per-ROI directions and their derivatives,
// and the matrix of the per-point least-squares system.
//
// Frames. Detector frame: x along image columns but pointing to smaller column numbers,
// y along image rows (down), z from the pattern centre towards the sample (the detector
// distance). Sample frame: reached from the detector frame by detectorToSample. Lengths are in
// the unit of pixelSize, which cancels in every strain and rotation.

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

// Builds RoiGeometry for every row of corners (ROI centre = corner + values.roiSize / 2, 128 for
// the positional programs' 256 px ROIs). Requires
// values.pcConvention in {1, 2, 3}; the driver refuses other values before calling.
RoiGeometry buildRoiGeometry(const RunValues& values, const RoiCorners& corners);

// 2N x 8 design matrix, rows 2i and 2i + 1 from ROI i; every entry written, zeros included.
// Column c multiplies gradient entry Gc (see solver/solver.h).
using DesignMatrix = Eigen::MatrixXd;
DesignMatrix buildDesignMatrix(const RoiGeometry& geometry);

}  // namespace hrstrain
