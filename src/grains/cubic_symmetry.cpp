#include "grains/cubic_symmetry.h"

#include <cmath>

#include <Eigen/Dense>

namespace hrstrain {

const std::vector<Eigen::Matrix3d>& cubicSymmetryRotations() {
  return laueGroup(LaueGroupId::CubicHigh).rotations;
}

Eigen::Matrix3d nearestEquivalent(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b,
                                  double* angle) {
  return nearestEquivalent(a, b, laueGroup(LaueGroupId::CubicHigh), angle);
}

double cubicMisorientation(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b) {
  return misorientation(a, b, laueGroup(LaueGroupId::CubicHigh));
}

Eigen::Vector3d bungeEulerAngles(const Eigen::Matrix3d& g) {
  // g = Rz(phi1) Rx(Phi) Rz(phi2): g(2,2) = cos Phi, g(0,2) = sin phi1 sin Phi,
  // g(1,2) = -cos phi1 sin Phi, g(2,0) = sin Phi sin phi2, g(2,1) = sin Phi cos phi2.
  constexpr double TWO_PI = 6.283185307179586;
  const double sinPhi = std::hypot(g(2, 0), g(2, 1));
  double phi1 = 0.0;
  double phi2 = 0.0;
  const double Phi = std::atan2(sinPhi, g(2, 2));
  if (sinPhi > 1e-12) {
    phi1 = std::atan2(g(0, 2), -g(1, 2));
    phi2 = std::atan2(g(2, 0), g(2, 1));
  } else {
    // Phi = 0: g(0,0) = cos(phi1 + phi2), g(1,0) = sin(phi1 + phi2); Phi = pi: the same with
    // phi1 - phi2. Either way phi2 = 0 leaves phi1 = atan2(g(1,0), g(0,0)).
    phi1 = std::atan2(g(1, 0), g(0, 0));
  }
  if (phi1 < 0.0) phi1 += TWO_PI;
  if (phi2 < 0.0) phi2 += TWO_PI;
  if (phi1 >= TWO_PI) phi1 -= TWO_PI;
  if (phi2 >= TWO_PI) phi2 -= TWO_PI;
  return Eigen::Vector3d(phi1, Phi, phi2);
}

}  // namespace hrstrain
