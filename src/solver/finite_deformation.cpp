#include "solver/finite_deformation.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Geometry>
#include <Eigen/SVD>

namespace hrstrain {

namespace {
constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();
constexpr double PI = 3.141592653589793;

// Six-vector (xx yy zz yz xz xy, tensor shears) of a symmetric 3 x 3 matrix minus the identity.
StrainVector strainOf(const Eigen::Matrix3d& stretch) {
  StrainVector e;
  e << stretch(0, 0) - 1.0, stretch(1, 1) - 1.0, stretch(2, 2) - 1.0,
      0.5 * (stretch(1, 2) + stretch(2, 1)), 0.5 * (stretch(0, 2) + stretch(2, 0)),
      0.5 * (stretch(0, 1) + stretch(1, 0));
  return e;
}
}  // namespace

PolarDecomposition polarDecompose(const Eigen::Matrix3d& deformation) {
  PolarDecomposition polar;
  polar.rotation.setConstant(NOT_A_NUMBER);
  polar.rightStretch.setConstant(NOT_A_NUMBER);
  polar.leftStretch.setConstant(NOT_A_NUMBER);
  // A reflection or a collapse of the lattice is no deformation of a crystal.
  if (!deformation.allFinite() || !(deformation.determinant() > 0)) return polar;
  // Fixed-size Jacobi SVD: no allocation, accurate to rounding for 3 x 3.
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(deformation,
                                              Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Eigen::Matrix3d& w = svd.matrixU();
  const Eigen::Matrix3d& z = svd.matrixV();
  const Eigen::Vector3d& s = svd.singularValues();
  // det F > 0 and non-negative singular values give det(W Z^T) = +1: R is proper as it stands.
  polar.rotation = w * z.transpose();
  polar.rightStretch = z * s.asDiagonal() * z.transpose();
  polar.leftStretch = w * s.asDiagonal() * w.transpose();
  polar.valid = polar.rotation.allFinite();
  return polar;
}

Eigen::Vector3d rotationVector(const Eigen::Matrix3d& r) {
  // sin(theta) n from the antisymmetric part, cos(theta) from the trace.
  const Eigen::Vector3d sinAxis(0.5 * (r(2, 1) - r(1, 2)), 0.5 * (r(0, 2) - r(2, 0)),
                                0.5 * (r(1, 0) - r(0, 1)));
  const double sinTheta = sinAxis.norm();
  const double cosTheta = std::clamp(0.5 * (r.trace() - 1.0), -1.0, 1.0);
  const double theta = std::atan2(sinTheta, cosTheta);
  if (theta < 1e-4) {
    // theta / sin(theta) = 1 + theta^2 / 6 + ...: the series keeps full precision near 0.
    return sinAxis * (1.0 + theta * theta / 6.0);
  }
  if (theta < PI - 1e-3) return sinAxis * (theta / sinTheta);
  // Near pi the antisymmetric part vanishes; the axis follows from the symmetric part,
  // (R + R^T) / 2 = cos(theta) I + (1 - cos(theta)) n n^T: n n^T's largest column, normalised,
  // with its sign from sinAxis.
  const Eigen::Matrix3d outer =
      (0.5 * (r + r.transpose()) - cosTheta * Eigen::Matrix3d::Identity()) / (1.0 - cosTheta);
  Eigen::Index k = 0;
  outer.diagonal().maxCoeff(&k);
  Eigen::Vector3d axis = outer.col(k).normalized();
  if (axis.dot(sinAxis) < 0) axis = -axis;
  return axis * theta;
}

Eigen::Matrix3d rotationMatrix(const Eigen::Vector3d& w) {
  const double angle = w.norm();
  if (angle == 0.0) return Eigen::Matrix3d::Identity();
  return Eigen::AngleAxisd(angle, w / angle).toRotationMatrix();
}

Eigen::Matrix3d deformationFromGradient(const GradientVector& g) {
  Eigen::Matrix3d f;
  f << 1.0 + g(5), g(6), g(7),
       g(1), 1.0 + g(0), g(2),
       g(3), g(4), 1.0;
  return f;
}

GradientVector gradientFromDeformation(const Eigen::Matrix3d& f) {
  GradientVector g;
  g << f(1, 1) - f(2, 2), f(1, 0), f(1, 2), f(2, 0), f(2, 1), f(0, 0) - f(2, 2), f(0, 1), f(0, 2);
  return g;
}

FiniteStrain finiteStrain(const Eigen::Matrix3d& deformationUpToScale,
                          const Matrix6d& referenceStiffness) {
  FiniteStrain out;
  out.deformation.setConstant(NOT_A_NUMBER);
  out.rotation.setConstant(NOT_A_NUMBER);
  out.rotationVector.setConstant(NOT_A_NUMBER);
  out.rotationAngle = NOT_A_NUMBER;
  out.scale = NOT_A_NUMBER;
  out.strain.setConstant(NOT_A_NUMBER);
  out.rightStrain.setConstant(NOT_A_NUMBER);
  out.smallStrain.setConstant(NOT_A_NUMBER);
  out.smallRotation.setConstant(NOT_A_NUMBER);

  const PolarDecomposition polar = polarDecompose(deformationUpToScale);
  if (!polar.valid) return out;

  // Stiffness of the crystal as it is oriented now, R g_ref, in the sample frame: the
  // reference's (rotatedStiffness of g_ref) turned by R.
  const Matrix6d present = turnedStiffness(polar.rotation, referenceStiffness);
  const Eigen::Matrix3d& v = polar.leftStretch;
  const double c0 = present(2, 0), c1 = present(2, 1), c2 = present(2, 2);
  const double c3 = present(2, 3), c4 = present(2, 4), c5 = present(2, 5);
  const double stressed = c0 * v(0, 0) + c1 * v(1, 1) + c2 * v(2, 2) +
                          2.0 * (c3 * v(1, 2) + c4 * v(0, 2) + c5 * v(0, 1));
  const double lambda = (c0 + c1 + c2) / stressed;
  if (!std::isfinite(lambda) || !(lambda > 0)) return out;

  out.valid = true;
  out.scale = lambda;
  out.deformation = lambda * deformationUpToScale;
  out.rotation = polar.rotation;
  out.rotationVector = rotationVector(polar.rotation);
  out.rotationAngle = out.rotationVector.norm();
  out.strain = strainOf(lambda * polar.leftStretch);
  out.rightStrain = strainOf(lambda * polar.rightStretch);
  const PointDeformation small =
      pointDeformation(gradientFromDeformation(out.deformation), referenceStiffness);
  out.smallStrain = small.strain;
  out.smallRotation = small.rotation;
  return out;
}

}  // namespace hrstrain
