// Stress from strain: the point's rotated stiffness applied with engineering shears.

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "elasticity/stiffness.h"
#include "solver/solver.h"

namespace hrstrain {
namespace {

constexpr double PI = 3.141592653589793;
// Silicon, Pa.
constexpr float C11 = 165.64e9f;
constexpr float C12 = 63.94e9f;
constexpr float C44 = 79.51e9f;

// The strain that the traction-free rule produces must carry no normal stress on the surface:
// sigma_zz is zero to rounding for any orientation and any gradient.
TEST(StressFromStrain, TractionFreeStrainHasNoSurfaceNormalStress) {
  std::mt19937 rng(20261216);
  std::uniform_real_distribution<double> angle(0.0, 2.0 * PI);
  std::uniform_real_distribution<double> entry(-2e-3, 2e-3);
  for (int trial = 0; trial < 200; ++trial) {
    const Matrix6d c = rotatedStiffness(angle(rng), angle(rng) / 2.0, angle(rng), C11, C12, C44);
    GradientVector g;
    for (int k = 0; k < 8; ++k) g(k) = entry(rng);
    StrainMap strain(6, 1);
    RotationMap rotation(3, 1);
    storeStrainAndRotation(g, c, 0, strain, rotation);
    const Vector6d sigma = stressFromStrain(c, strain.col(0));
    const double scale = sigma.cwiseAbs().maxCoeff();
    ASSERT_GT(scale, 1e6) << "trial " << trial;
    EXPECT_LE(std::abs(sigma(2)), 1e-9 * scale) << "trial " << trial << " sigma = " << sigma.transpose();
  }
}

// Hand-worked cases from the cubic compliances S11 = (c11 + c12) / ((c11 - c12)(c11 + 2 c12)),
// S12 = -c12 / ((c11 - c12)(c11 + 2 c12)), S44 = 1 / c44: a uniaxial stress along a cube axis,
// along a <110> direction (crystal turned 45 degrees about z), and a pure shear.
TEST(StressFromStrain, HandWorkedUniaxialAndShearCases) {
  const double c11 = C11, c12 = C12, c44 = C44;
  const double d = (c11 - c12) * (c11 + 2.0 * c12);
  const double s11 = (c11 + c12) / d, s12 = -c12 / d, s44 = 1.0 / c44;
  const double sigma = 250e6;  // Pa
  struct Case {
    const char* name;
    double phi1;
    Vector6d strain;    // tensor shears
    Vector6d expected;  // Pa
  };
  Vector6d cube, cubeStress, diagonal, diagonalStress, shear, shearStress;
  cube << s11 * sigma, s12 * sigma, s12 * sigma, 0, 0, 0;
  cubeStress << sigma, 0, 0, 0, 0, 0;
  // Sample x along crystal <110>: e_xx = sigma ((S11 + S12) / 2 + S44 / 4),
  // e_yy = sigma ((S11 + S12) / 2 - S44 / 4), e_zz = S12 sigma.
  diagonal << sigma * ((s11 + s12) / 2 + s44 / 4), sigma * ((s11 + s12) / 2 - s44 / 4), s12 * sigma,
      0, 0, 0;
  diagonalStress << sigma, 0, 0, 0, 0, 0;
  // Tensor shear e_xz = tau / (2 c44) carries sigma_xz = tau.
  shear << 0, 0, 0, 0, sigma / (2.0 * c44), 0;
  shearStress << 0, 0, 0, 0, sigma, 0;
  const Case cases[] = {
      {"uniaxial [100]", 0.0, cube, cubeStress},
      {"uniaxial <110>", PI / 4.0, diagonal, diagonalStress},
      {"shear xz", 0.0, shear, shearStress},
  };
  for (const Case& k : cases) {
    const Matrix6d c = rotatedStiffness(k.phi1, 0.0, 0.0, C11, C12, C44);
    const Vector6d got = stressFromStrain(c, k.strain);
    for (int i = 0; i < 6; ++i)
      EXPECT_NEAR(got(i), k.expected(i), 1e-6 * sigma) << k.name << " component " << i;
  }
}

// Independent path for any orientation: turn the strain tensor into the crystal frame
// (g^T e g), apply the cubic law there with 3 x 3 tensors, turn the stress back (g s g^T).
TEST(StressFromStrain, MatchesTensorRotationForAnyOrientation) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> angle(0.0, 2.0 * PI);
  std::uniform_real_distribution<double> entry(-1e-3, 1e-3);
  const double c11 = C11, c12 = C12, c44 = C44;
  for (int trial = 0; trial < 50; ++trial) {
    const double phi1 = angle(rng), Phi = angle(rng) / 2.0, phi2 = angle(rng);
    Vector6d e;
    for (int k = 0; k < 6; ++k) e(k) = entry(rng);
    Eigen::Matrix3d es;
    es << e(0), e(5), e(4), e(5), e(1), e(3), e(4), e(3), e(2);
    const Eigen::Matrix3d g = orientationMatrix(phi1, Phi, phi2);
    const Eigen::Matrix3d ec = g.transpose() * es * g;
    Eigen::Matrix3d sc;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        sc(i, j) = i == j ? c11 * ec(i, i) + c12 * (ec.trace() - ec(i, i)) : 2.0 * c44 * ec(i, j);
    const Eigen::Matrix3d ss = g * sc * g.transpose();
    Vector6d expected;
    expected << ss(0, 0), ss(1, 1), ss(2, 2), ss(1, 2), ss(0, 2), ss(0, 1);
    const Vector6d got = stressFromStrain(rotatedStiffness(phi1, Phi, phi2, C11, C12, C44), e);
    EXPECT_LE((got - expected).cwiseAbs().maxCoeff(), 1e-9 * expected.cwiseAbs().maxCoeff())
        << "trial " << trial;
  }
}

TEST(StressFromStrain, NanStrainGivesNanStress) {
  Vector6d strain = Vector6d::Constant(std::nan(""));
  const Vector6d got = stressFromStrain(cubicStiffness(C11, C12, C44), strain);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(std::isnan(got(i)));
}

}  // namespace
}  // namespace hrstrain
