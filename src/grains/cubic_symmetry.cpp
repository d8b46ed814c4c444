#include "grains/cubic_symmetry.h"

#include <cmath>

#include <Eigen/Dense>

namespace hrstrain {

namespace {

std::array<Eigen::Matrix3d, 24> buildCubicRotations() {
  std::array<Eigen::Matrix3d, 24> list;
  int count = 0;
  // Every permutation of the axes with every choice of signs; keep the proper rotations. The
  // identity (permutation 0 1 2, all signs +) comes first.
  const int permutations[6][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}, {0, 2, 1}, {2, 1, 0}, {1, 0, 2}};
  for (const auto& p : permutations)
    for (int signs = 0; signs < 8; ++signs) {
      Eigen::Matrix3d s = Eigen::Matrix3d::Zero();
      for (int i = 0; i < 3; ++i) s(i, p[i]) = (signs >> i) & 1 ? -1.0 : 1.0;
      if (s.determinant() > 0.0) list[static_cast<size_t>(count++)] = s;
    }
  return list;
}

}  // namespace

const std::array<Eigen::Matrix3d, 24>& cubicSymmetryRotations() {
  static const std::array<Eigen::Matrix3d, 24> rotations = buildCubicRotations();
  return rotations;
}

double rotationAngle(const Eigen::Matrix3d& r) {
  // r = cos t I + sin t [axis]_x + (1 - cos t) axis axis^T: the antisymmetric part holds
  // sin t times the axis, the trace 1 + 2 cos t.
  const double sx = r(2, 1) - r(1, 2);
  const double sy = r(0, 2) - r(2, 0);
  const double sz = r(1, 0) - r(0, 1);
  const double sine = 0.5 * std::sqrt(sx * sx + sy * sy + sz * sz);
  const double cosine = 0.5 * (r.trace() - 1.0);
  return std::atan2(sine, cosine);
}

Eigen::Matrix3d nearestEquivalent(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b,
                                  double* angle) {
  // The rotation angle of a^T b S grows as its trace falls, so the nearest equivalent is the S
  // of the largest trace. trace(M S) = sum_ij M_ij S_ji.
  const Eigen::Matrix3d m = a.transpose() * b;
  const auto& rotations = cubicSymmetryRotations();
  size_t best = 0;
  double bestTrace = -4.0;
  for (size_t k = 0; k < rotations.size(); ++k) {
    const double t = (m.array() * rotations[k].transpose().array()).sum();
    if (t > bestTrace) {
      bestTrace = t;
      best = k;
    }
  }
  if (angle != nullptr) *angle = rotationAngle(m * rotations[best]);
  return b * rotations[best];
}

double cubicMisorientation(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b) {
  double angle = 0.0;
  nearestEquivalent(a, b, &angle);
  return angle;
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
