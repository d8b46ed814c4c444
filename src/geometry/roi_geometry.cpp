#include "geometry/roi_geometry.h"

#include <cmath>
#include <limits>

namespace hrstrain {

namespace {
constexpr double PI = 3.141592653589793;
}  // namespace

double frameAngle(double sampleTilt) {
  // For a whole number of degrees the difference is exact, as it would be in integer arithmetic.
  const double complement = 90.0 - sampleTilt;
  return PI * complement / 180.0;
}

Eigen::Vector3d detectorToSample(double a, double b, double c, double sampleTilt) {
  // Flip the detector x and y axes, then rotate about x by the frame angle.
  const double t = frameAngle(sampleTilt);
  const double cosT = std::cos(t);
  const double sinT = std::sin(t);
  return Eigen::Vector3d(-a, cosT * (-b) - sinT * c, sinT * (-b) + cosT * c);
}

Eigen::Vector3d patternCentreVector(const RunValues& values, double cx, double cy) {
  const double ps = static_cast<double>(values.pixelSize);
  const double w = static_cast<double>(values.patternWidth);
  const double h = static_cast<double>(values.patternHeight);
  // Detector x points to smaller column numbers, hence the sign of the first component.
  switch (values.pcConvention) {
    case 1:
      // All three fractions of the pattern width; the y fraction counted from the bottom edge.
      return Eigen::Vector3d(ps * (-(cx - values.pcX * w)), ps * (cy - (1.0 - values.pcY) * w),
                             ps * (w * values.pcZ));
    case 2:
    case 3:
      // y fraction and distance as fractions of the pattern height.
      return Eigen::Vector3d(ps * (-(cx - values.pcX * w)), ps * (cy - h * values.pcY),
                             ps * (h * values.pcZ));
    default: {
      const double nan = std::numeric_limits<double>::quiet_NaN();
      return Eigen::Vector3d(nan, nan, nan);
    }
  }
}

ScreenGeometry screenGeometry(const RunValues& values) {
  const double w = static_cast<double>(values.patternWidth);
  const double h = static_cast<double>(values.patternHeight);
  ScreenGeometry screen;
  switch (values.pcConvention) {
    case 1:  // fractions of the width, y counted from the bottom edge
      screen.pcCol = values.pcX * w;
      screen.pcRow = (1.0 - values.pcY) * w;
      screen.distance = w * values.pcZ;
      break;
    case 2:
    case 3:
      screen.pcCol = values.pcX * w;
      screen.pcRow = h * values.pcY;
      screen.distance = h * values.pcZ;
      break;
    default:
      break;
  }
  return screen;
}

RoiCentres roiCentres(const RoiCorners& corners, int roiSize) {
  RoiCentres centres(corners.rows(), 2);
  for (Eigen::Index i = 0; i < corners.rows(); ++i) {
    centres(i, 0) = static_cast<double>(corners(i, 0) + roiSize / 2);
    centres(i, 1) = static_cast<double>(corners(i, 1) + roiSize / 2);
  }
  return centres;
}

RoiGeometry buildRoiGeometry(const RunValues& values, const RoiCorners& corners) {
  return buildRoiGeometryAt(values, roiCentres(corners, values.roiSize));
}

RoiGeometry buildRoiGeometryAt(const RunValues& values, const RoiCentres& centres) {
  const Eigen::Index roiCount = centres.rows();
  RoiGeometry geometry;
  geometry.sampleDirX.resize(roiCount);
  geometry.sampleDirY.resize(roiCount);
  geometry.sampleDirZ.resize(roiCount);
  geometry.directionJacobian.resize(roiCount);

  for (Eigen::Index i = 0; i < roiCount; ++i) {
    // ROI centre, image column and row (pixels).
    const Eigen::Vector3d r = patternCentreVector(values, centres(i, 0), centres(i, 1));
    const double rX = r(0);
    const double rY = r(1);
    const double rZ = r(2);

    // Distance from the source point to the ROI centre, and its cube.
    const double squared = rY * rY + rX * rX + rZ * rZ;
    const double distance = std::pow(squared, 0.5);
    const double distanceCubed = std::pow(squared, 1.5);

    // Derivative of rZ * r / |r| with respect to an in-plane move (rX, rY) of the ROI point on
    // the detector; a move along the detector normal does not occur, so column 2 is zero.
    Eigen::Matrix3d k;
    k << rZ * rZ + rY * rY, (-rY) * rX, 0.0,
        (-rY) * rX, rZ * rZ + rX * rX, 0.0,
        rZ * (-rX), rZ * (-rY), 0.0;
    Eigen::Matrix3d jacobian;
    for (int row = 0; row < 3; ++row)
      for (int col = 0; col < 3; ++col) jacobian(row, col) = (k(row, col) * rZ) / distanceCubed;
    geometry.directionJacobian[i] = jacobian;

    // ROI direction scaled to length rZ (detector frame), then turned into the sample frame.
    const double dY = (rZ * rY) / distance;
    const double dX = (rZ * rX) / distance;
    const double dZ = (rZ * rZ) / distance;
    const Eigen::Vector3d s = detectorToSample(dX, dY, dZ, values.sampleTilt);
    geometry.sampleDirX[i] = s(0);
    geometry.sampleDirY[i] = s(1);
    geometry.sampleDirZ[i] = s(2);
  }
  return geometry;
}

DesignMatrix buildDesignMatrix(const RoiGeometry& geometry) {
  const Eigen::Index roiCount = static_cast<Eigen::Index>(geometry.sampleDirX.size());
  // The measured sample-frame shift q of an ROI must equal beta s up to a multiple of s (a
  // stretch along the ray does not move the pattern): s x (q - beta s) has zero x and y
  // components. Written out in G0..G7 these are the two rows below; beta_zz only enters through
  // the differences G0 and G5.
  // Allocated without initial values: every entry, zeros included, is written below.
  DesignMatrix matrix(2 * roiCount, 8);
  for (Eigen::Index i = 0; i < roiCount; ++i) {
    const double sx = geometry.sampleDirX[i];
    const double sy = geometry.sampleDirY[i];
    const double sz = geometry.sampleDirZ[i];
    // Row 2i pairs with sz qY - sy qZ.
    const Eigen::Index even = 2 * i;
    matrix(even, 0) = sy * sz;
    matrix(even, 1) = sx * sz;
    matrix(even, 2) = sz * sz;
    matrix(even, 3) = (-sx) * sy;
    matrix(even, 4) = (-sy) * sy;
    matrix(even, 5) = 0.0;
    matrix(even, 6) = 0.0;
    matrix(even, 7) = 0.0;
    // Row 2i + 1: pairs with sz qX - sx qZ.
    const Eigen::Index odd = even + 1;
    matrix(odd, 0) = 0.0;
    matrix(odd, 1) = 0.0;
    matrix(odd, 2) = 0.0;
    matrix(odd, 3) = (-sx) * sx;
    matrix(odd, 4) = (-sy) * sx;
    matrix(odd, 5) = sx * sz;
    matrix(odd, 6) = sy * sz;
    matrix(odd, 7) = sz * sz;
  }
  return matrix;
}

}  // namespace hrstrain
