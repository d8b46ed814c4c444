#include "elasticity/stiffness.h"

#include <cmath>

namespace hrstrain {

Eigen::Matrix3d orientationMatrix(double phi1, double Phi, double phi2) {
  const double c1 = std::cos(phi1);
  const double s1 = std::sin(phi1);
  const double cP = std::cos(Phi);
  const double sP = std::sin(Phi);
  const double c2 = std::cos(phi2);
  const double s2 = std::sin(phi2);

  // Rz(phi1) * Rx(Phi) * Rz(phi2) multiplied out; each product grouped exactly as below so that
  // the rounding is fixed.
  Eigen::Matrix3d g;
  g << (c1 * c2) - ((s1 * s2) * cP), ((-c1) * s2) - ((s1 * c2) * cP), sP * s1,
      (cP * (c1 * s2)) + (s1 * c2), ((c1 * cP) * c2) - (s1 * s2), -(sP * c1),
      s2 * sP, sP * c2, cP;
  return g;
}

namespace {

// Six-vector stress transformation for the rotation a (components of a stress in the "from"
// frame to those in the "to" frame: sigma' = a sigma a^T). Rows and columns in the order
// xx, yy, zz, yz, xz, xy; shear columns carry the factor 2 because the six-vector holds each
// off-diagonal stress once.
Matrix6d sixVectorTransform(const Eigen::Matrix3d& a) {
  const double a11 = a(0, 0), a12 = a(0, 1), a13 = a(0, 2);
  const double a21 = a(1, 0), a22 = a(1, 1), a23 = a(1, 2);
  const double a31 = a(2, 0), a32 = a(2, 1), a33 = a(2, 2);
  Matrix6d t;
  t << a11 * a11, a12 * a12, a13 * a13, 2.0 * (a12 * a13), 2.0 * (a11 * a13), 2.0 * (a11 * a12),
      a21 * a21, a22 * a22, a23 * a23, 2.0 * (a22 * a23), 2.0 * (a21 * a23), 2.0 * (a21 * a22),
      a31 * a31, a32 * a32, a33 * a33, 2.0 * (a32 * a33), 2.0 * (a31 * a33), 2.0 * (a31 * a32),
      a21 * a31, a22 * a32, a23 * a33, a22 * a33 + a23 * a32, a21 * a33 + a23 * a31,
      a21 * a32 + a22 * a31,
      a11 * a31, a12 * a32, a13 * a33, a12 * a33 + a13 * a32, a11 * a33 + a13 * a31,
      a11 * a32 + a12 * a31,
      a11 * a21, a12 * a22, a13 * a23, a12 * a23 + a13 * a22, a11 * a23 + a13 * a21,
      a11 * a22 + a12 * a21;
  return t;
}

}  // namespace

Matrix6d stressTransform(const Eigen::Matrix3d& g) { return sixVectorTransform(g); }

// The same table with every g_ij read as g_ji, that is, the transform for the rotation back from
// the sample to the crystal frame.
Matrix6d inverseStressTransform(const Eigen::Matrix3d& g) {
  const Eigen::Matrix3d gT = g.transpose();
  return sixVectorTransform(gT);
}

Matrix6d cubicStiffness(float c11, float c12, float c44) {
  return cubicStiffnessMatrix(static_cast<double>(c11), static_cast<double>(c12),
                              static_cast<double>(c44));
}

Matrix6d cubicStiffnessMatrix(double a, double b, double c) {
  Matrix6d stiffness;
  stiffness << a, b, b, 0.0, 0.0, 0.0,
      b, a, b, 0.0, 0.0, 0.0,
      b, b, a, 0.0, 0.0, 0.0,
      0.0, 0.0, 0.0, c, 0.0, 0.0,
      0.0, 0.0, 0.0, 0.0, c, 0.0,
      0.0, 0.0, 0.0, 0.0, 0.0, c;
  return stiffness;
}

Matrix6d buildSampleStiffness(double phi1, double Phi, double phi2, float c11, float c12,
                              float c44) {
  const Eigen::Matrix3d g = orientationMatrix(phi1, Phi, phi2);
  const Matrix6d toSample = stressTransform(g);
  const Matrix6d toCrystal = inverseStressTransform(g);
  const Matrix6d stiffness = cubicStiffness(c11, c12, c44);
  // Left product first. The right factor is the inverse stress transform, not the transpose of
  // the left one, so the result is not symmetric in general; it is kept as computed.
  const Matrix6d left = toSample * stiffness;
  return left * toCrystal;
}

Matrix6d turnedStiffness(const Eigen::Matrix3d& g, const Matrix6d& stiffness) {
  const Matrix6d turn = stressTransform(g);
  return turn * stiffness * turn.transpose();
}

Matrix6d rotatedStiffness(double phi1, double Phi, double phi2, float c11, float c12, float c44) {
  return turnedStiffness(orientationMatrix(phi1, Phi, phi2), cubicStiffness(c11, c12, c44));
}

Vector6d stressFromStrain(const Matrix6d& sampleStiffness, const Vector6d& strain) {
  Vector6d engineering = strain;
  engineering.tail<3>() *= 2.0;  // tensor shears -> engineering shears (gamma = 2 e)
  return sampleStiffness * engineering;
}

}  // namespace hrstrain
