// Finite strain and rotation from the deformation gradient: hand-worked rotations and stretches.

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "solver/finite_deformation.h"

namespace hrstrain {
namespace {

constexpr double PI = 3.141592653589793;
constexpr float C11 = 165.64e9f;
constexpr float C12 = 63.94e9f;
constexpr float C44 = 79.51e9f;
constexpr double DEG = PI / 180.0;

// Rotation by angle about the unit axis n, written out term by term (not through the code under
// test): R = cos a I + sin a [n]x + (1 - cos a) n n^T.
Eigen::Matrix3d handRotation(const Eigen::Vector3d& n, double a) {
  Eigen::Matrix3d cross;
  cross << 0, -n.z(), n.y(), n.z(), 0, -n.x(), -n.y(), n.x(), 0;
  return std::cos(a) * Eigen::Matrix3d::Identity() + std::sin(a) * cross +
         (1 - std::cos(a)) * n * n.transpose();
}

// Symmetric strain whose zz entry makes sigma_zz = 0 under the zz row of stiffness c.
Eigen::Matrix3d tractionFreeStrain(double exx, double eyy, double eyz, double exz, double exy,
                                   const Matrix6d& c) {
  const double ezz =
      -(c(2, 0) * exx + c(2, 1) * eyy + 2 * (c(2, 3) * eyz + c(2, 4) * exz + c(2, 5) * exy)) /
      c(2, 2);
  Eigen::Matrix3d e;
  e << exx, exy, exz, exy, eyy, eyz, exz, eyz, ezz;
  return e;
}

StrainVector sixOf(const Eigen::Matrix3d& e) {
  StrainVector v;
  v << e(0, 0), e(1, 1), e(2, 2), e(1, 2), e(0, 2), e(0, 1);
  return v;
}

TEST(FiniteStrain, PureRotationGivesNoStrainAndTheExactAngle) {
  const Matrix6d stiffness = buildSampleStiffness(0.3, 0.7, 1.1, C11, C12, C44);
  struct Case {
    const char* name;
    Eigen::Vector3d axis;
    double angle;
  } cases[] = {
      {"5 deg about z", Eigen::Vector3d(0, 0, 1), 5 * DEG},
      {"5 deg about (1, 2, 2) / 3", Eigen::Vector3d(1, 2, 2) / 3, 5 * DEG},
      {"10 deg about (-2, 1, 2) / 3", Eigen::Vector3d(-2, 1, 2) / 3, 10 * DEG},
      {"1e-6 rad about x", Eigen::Vector3d(1, 0, 0), 1e-6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pattern only fixes F up to a factor: give it a wrong scale on purpose.
    const FiniteStrain s = finiteStrain(1.37 * handRotation(c.axis, c.angle), stiffness);
    ASSERT_TRUE(s.valid);
    EXPECT_NEAR(s.scale, 1 / 1.37, 1e-14);
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(s.strain(k), 0.0, 1e-15) << k;
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(s.rightStrain(k), 0.0, 1e-15) << k;
    EXPECT_NEAR(s.rotationAngle, c.angle, 1e-15);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(s.rotationVector(k), c.angle * c.axis(k), 1e-15);
  }
  // The small-strain formulas on the same F: a false compression of (cos a - 1) across the axis
  // (here e_xx - e_zz for a rotation about z) and sin a instead of a.
  const FiniteStrain z = finiteStrain(handRotation(Eigen::Vector3d(0, 0, 1), 5 * DEG), stiffness);
  EXPECT_NEAR(z.smallStrain(0) - z.smallStrain(2), std::cos(5 * DEG) - 1, 1e-15);
  EXPECT_NEAR(z.smallRotation(2), std::sin(5 * DEG), 1e-15);
}

TEST(FiniteStrain, RotationAndStretchInEitherOrder) {
  // Reference at the cube orientation; the point turned by 5 deg about z. Its present
  // orientation is Rz(5 deg), whose stiffness the Euler-angle path gives independently.
  const Matrix6d reference = buildSampleStiffness(0, 0, 0, C11, C12, C44);
  const Matrix6d present = buildSampleStiffness(5 * DEG, 0, 0, C11, C12, C44);
  const Eigen::Matrix3d r = handRotation(Eigen::Vector3d(0, 0, 1), 5 * DEG);
  const Eigen::Matrix3d e = tractionFreeStrain(1.5e-3, -8e-4, 6e-4, -4e-4, 1.1e-3, present);
  const Eigen::Matrix3d identity = Eigen::Matrix3d::Identity();

  // F = V R: stretched along the present axes after the turn.
  const FiniteStrain left = finiteStrain(0.8 * (identity + e) * r, reference);
  ASSERT_TRUE(left.valid);
  const StrainVector expectedLeft = sixOf(e);
  const StrainVector expectedRight = sixOf(r.transpose() * e * r);
  for (int k = 0; k < 6; ++k) {
    EXPECT_NEAR(left.strain(k), expectedLeft(k), 1e-13) << k;
    EXPECT_NEAR(left.rightStrain(k), expectedRight(k), 1e-13) << k;
  }
  EXPECT_NEAR(left.rotationVector(2), 5 * DEG, 1e-13);
  EXPECT_NEAR(left.rotationVector.head<2>().norm(), 0, 1e-13);

  // F = R U with U - I = R^T E R is the same deformation: the same V, R and scale.
  const FiniteStrain right =
      finiteStrain(0.8 * r * (identity + r.transpose() * e * r), reference);
  ASSERT_TRUE(right.valid);
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(right.strain(k), expectedLeft(k), 1e-13) << k;
  EXPECT_NEAR(right.scale, left.scale, 1e-13);

  // F = R (I + E) is a different deformation: its strain along the sample axes is R E R^T (after
  // the scale that makes it traction-free), not E. The difference is of order angle x strain.
  const FiniteStrain swapped = finiteStrain((identity + e) * r, reference);
  const FiniteStrain other = finiteStrain(r * (identity + e), reference);
  double largest = 0;
  for (int k = 0; k < 6; ++k) largest = std::max(largest, std::abs(other.strain(k) - swapped.strain(k)));
  EXPECT_GT(largest, 5e-5);
}

TEST(FiniteStrain, ComposedRotationsFollowMatrixProducts) {
  // A point measured in two steps: first turned by R0, then by a residual R1 about another axis.
  // F = R1 R0; the reported rotation is that of the product, not the sum of the two vectors.
  const Matrix6d stiffness = buildSampleStiffness(0, 0, 0, C11, C12, C44);
  const Eigen::Matrix3d r0 = handRotation(Eigen::Vector3d(1, 0, 0), 6 * DEG);
  const Eigen::Matrix3d r1 = handRotation(Eigen::Vector3d(0, 1, 0), 4 * DEG);
  const FiniteStrain s = finiteStrain(r1 * r0, stiffness);
  ASSERT_TRUE(s.valid);
  // Hand composition by unit quaternions: q = q1 q0 with q = (cos a/2, sin a/2 n).
  const double w0 = std::cos(3 * DEG), x0 = std::sin(3 * DEG);
  const double w1 = std::cos(2 * DEG), y1 = std::sin(2 * DEG);
  // (w1, 0, y1, 0) (w0, x0, 0, 0) = (w1 w0, w1 x0, y1 w0, -y1 x0).
  const Eigen::Vector3d vector(w1 * x0, y1 * w0, -y1 * x0);
  const double angle = 2 * std::atan2(vector.norm(), w1 * w0);
  const Eigen::Vector3d expected = angle * vector.normalized();
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(s.rotationVector(k), expected(k), 1e-15) << k;
  EXPECT_GT(std::abs(s.rotationVector(2)), 1e-4);  // the order shows in the z component
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(s.strain(k), 0.0, 1e-15);
}

TEST(RotationVector, RoundTripFromZeroToNearlyPi) {
  std::mt19937 rng(5);
  std::normal_distribution<double> normal;
  for (double angle : {0.0, 1e-12, 1e-6, 1e-3, 0.1, 1.0, 2.5, PI - 1e-2, PI - 1e-5}) {
    for (int trial = 0; trial < 5; ++trial) {
      const Eigen::Vector3d axis =
          Eigen::Vector3d(normal(rng), normal(rng), normal(rng)).normalized();
      const Eigen::Vector3d w = rotationVector(handRotation(axis, angle));
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(w(k), angle * axis(k), 1e-9 * (1 + angle)) << angle;
      const Eigen::Matrix3d back = rotationMatrix(w);
      EXPECT_LT((back - handRotation(axis, angle)).norm(), 1e-12) << angle;
    }
  }
}

TEST(FiniteStrain, NoProperDecompositionIsRefused) {
  const Matrix6d stiffness = buildSampleStiffness(0, 0, 0, C11, C12, C44);
  Eigen::Matrix3d mirror = Eigen::Matrix3d::Identity();
  mirror(0, 0) = -1;
  Eigen::Matrix3d flat = Eigen::Matrix3d::Identity();
  flat(2, 2) = 0;
  Eigen::Matrix3d nan = Eigen::Matrix3d::Identity();
  nan(1, 0) = std::nan("");
  for (const Eigen::Matrix3d& f : {mirror, flat, nan}) {
    const FiniteStrain s = finiteStrain(f, stiffness);
    EXPECT_FALSE(s.valid);
    EXPECT_TRUE(std::isnan(s.strain(0)));
    EXPECT_TRUE(std::isnan(s.rotationAngle));
  }
}

}  // namespace
}  // namespace hrstrain
