// Orientation matrix, six-vector stress transforms and the sample-frame cubic stiffness.

#include <cmath>
#include <random>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "elasticity/stiffness.h"

namespace hrstrain {
namespace {

// Checks the rotation, the 6 x 6 stress transforms and the rotated cubic stiffness against results
// obtained another way: Eigen rotations, a direct rotation of the 3 x 3 tensor, closed forms and
// fixed numbers. The sample-frame stiffness is the cubic matrix between a stress transform and its
// inverse, which makes it unsymmetric in general, and the expected values reflect that. The angle
// tables hold degrees, and rad() converts them, because the tested functions take radians.
constexpr double PI = 3.141592653589793;
double rad(double degrees) { return PI * degrees / 180.0; }

// Silicon-like constants (Pa), single precision as they come from the configuration.
constexpr float C11 = 165.64e9f;
constexpr float C12 = 63.94e9f;
constexpr float C44 = 51.0e9f;
constexpr double GPA = 1e9;

// Six-vector (xx, yy, zz, yz, xz, xy) of a symmetric 3 x 3 tensor.
Eigen::Matrix<double, 6, 1> sixVector(const Eigen::Matrix3d& t) {
  Eigen::Matrix<double, 6, 1> v;
  // Shear entries carry no factor 2, as for stresses. The upper triangle alone is read, so a
  // tensor that is not symmetric would lose its lower half unnoticed.
  v << t(0, 0), t(1, 1), t(2, 2), t(1, 2), t(0, 2), t(0, 1);
  return v;
}

// Bunge z-x-z rotation built from axis-angle factors, independently of the multiplied-out table.
Eigen::Matrix3d zxz(double phi1, double Phi, double phi2) {
  // Applied to a vector, the factors act from right to left: phi2 about z, then Phi about x, then
  // phi1 about z.
  return (Eigen::AngleAxisd(phi1, Eigen::Vector3d::UnitZ()) *
          Eigen::AngleAxisd(Phi, Eigen::Vector3d::UnitX()) *
          Eigen::AngleAxisd(phi2, Eigen::Vector3d::UnitZ()))
      .toRotationMatrix();
}

struct AngleCase {
  double phi1, Phi, phi2;  // degrees
};

class RandomOrientations : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each starts from this seed whatever ran
  // before it.
  std::mt19937 rng{20240611u};
  std::uniform_real_distribution<double> angle{0.0, 2.0 * PI};
  std::uniform_real_distribution<double> unit{-1.0, 1.0};
};

TEST(OrientationMatrix, MatchesZxzRotationProduct) {
  const AngleCase cases[] = {{0, 0, 0},         {90, 0, 0},       {0, 90, 0},   {0, 0, 90},
                             {30, 40, 50},      {333.1249, 2.9297, 72.6599}, {200, 170, 310},
                             {-45, 120, 10}};
  for (const AngleCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.phi1 << " " << c.Phi << " " << c.phi2);
    const Eigen::Matrix3d g = orientationMatrix(rad(c.phi1), rad(c.Phi), rad(c.phi2));
    EXPECT_TRUE(g.isApprox(zxz(rad(c.phi1), rad(c.Phi), rad(c.phi2)), 1e-14));
    EXPECT_TRUE((g * g.transpose()).isApprox(Eigen::Matrix3d::Identity(), 1e-14));
    // Orthogonality alone would also accept a reflection, whose determinant is -1.
    EXPECT_NEAR(g.determinant(), 1.0, 1e-14);
  }
}

TEST(OrientationMatrix, SpecialAngles) {
  EXPECT_EQ(orientationMatrix(0, 0, 0), Eigen::Matrix3d::Identity());

  Eigen::Matrix3d quarterTurn;
  quarterTurn << 0, -1, 0, 1, 0, 0, 0, 0, 1;
  // cos(PI / 2) comes out near 6e-17 rather than 0, so this needs a tolerance where the zero
  // angles above can be compared exactly.
  EXPECT_TRUE(orientationMatrix(rad(90), 0, 0).isApprox(quarterTurn, 1e-15));
  // A crystal x axis maps onto sample y: the matrix takes crystal components to sample ones.
  EXPECT_NEAR((orientationMatrix(rad(90), 0, 0) * Eigen::Vector3d::UnitX()).y(), 1.0, 1e-15);

  // With Phi = 0 both z rotations add up.
  const double pairs[][2] = {{10, 20}, {300, 100}, {-70, 15}, {333.1249, 72.6599}};
  // The second pair adds up to 400 degrees, which must act like 40.
  for (const auto& p : pairs) {
    const double sum = rad(p[0] + p[1]);
    Eigen::Matrix3d rz;
    rz << std::cos(sum), -std::sin(sum), 0, std::sin(sum), std::cos(sum), 0, 0, 0, 1;
    EXPECT_TRUE(orientationMatrix(rad(p[0]), 0, rad(p[1])).isApprox(rz, 1e-14))
        << p[0] << " + " << p[1];
  }
}

TEST(OrientationMatrix, DefaultAngles) {
  Eigen::Matrix3d expected;
  expected << 0.697, -0.717, -0.023, 0.716, 0.697, -0.046, 0.049, 0.015, 0.999;
  const Eigen::Matrix3d g = orientationMatrix(rad(333.1249), rad(2.9297), rad(72.6599));
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(g(r, c), expected(r, c), 5e-4) << r << "," << c;
}

TEST_F(RandomOrientations, StressTransformsRotateAStressAndInvertEachOther) {
  for (int trial = 0; trial < 20; ++trial) {
    const Eigen::Matrix3d g = orientationMatrix(angle(rng), angle(rng), angle(rng));
    Eigen::Matrix3d sigma;
    sigma << unit(rng), unit(rng), unit(rng), 0, unit(rng), unit(rng), 0, 0, unit(rng);
    // Adding the transpose makes the tensor symmetric and doubles its diagonal, which then lies
    // within -2 to 2. eval() is needed because the assignment would otherwise overwrite entries
    // that the transpose still reads.
    sigma = (sigma + sigma.transpose()).eval();

    const Matrix6d forward = stressTransform(g);
    const Matrix6d backward = inverseStressTransform(g);
    EXPECT_TRUE((forward * sixVector(sigma)).isApprox(sixVector(g * sigma * g.transpose()), 1e-13));
    EXPECT_TRUE(
        (backward * sixVector(sigma)).isApprox(sixVector(g.transpose() * sigma * g), 1e-13));
    EXPECT_TRUE((forward * backward).isApprox(Matrix6d::Identity(), 1e-13));
    EXPECT_TRUE((backward * forward).isApprox(Matrix6d::Identity(), 1e-13));
  }
}

TEST(SampleStiffness, CubicMatrixWidensSinglePrecisionConstants) {
  const Matrix6d c = cubicStiffness(C11, C12, C44);
  // Widening float to double is exact, so equality can be asked for. Near 1.7e11 neighbouring
  // floats are 16384 apart, so the double 165.64e9 could differ from C11 by thousands of Pa.
  EXPECT_EQ(c(0, 0), static_cast<double>(C11));
  EXPECT_EQ(c(2, 1), static_cast<double>(C12));
  EXPECT_EQ(c(5, 5), static_cast<double>(C44));
  EXPECT_EQ(c(3, 0), 0.0);
  EXPECT_EQ(c, c.transpose());
}

TEST(SampleStiffness, QuarterTurnsLeaveTheCubicMatrixUnchanged) {
  const Matrix6d cubic = cubicStiffness(C11, C12, C44);
  EXPECT_EQ(buildSampleStiffness(0, 0, 0, C11, C12, C44), cubic);
  // Quarter turns about the cube axes map the cube onto itself. What remains is rounding in the
  // sines and cosines, for which 1e4 Pa is allowed against entries near 1e11 Pa.
  const AngleCase cases[] = {{90, 0, 0}, {0, 90, 0}, {0, 0, 270}, {90, 90, 90}};
  for (const AngleCase& a : cases) {
    const Matrix6d s =
        buildSampleStiffness(rad(a.phi1), rad(a.Phi), rad(a.phi2), C11, C12, C44);
    EXPECT_LT((s - cubic).cwiseAbs().maxCoeff(), 1e-5 * GPA)
        << a.phi1 << " " << a.Phi << " " << a.phi2;
  }
}

TEST(SampleStiffness, FortyFiveDegreesAboutZ) {
  // Widened first, so that the sums below are formed in double and not rounded to float.
  const double c11 = C11, c12 = C12, c44 = C44;
  Matrix6d expected = Matrix6d::Zero();
  expected(0, 0) = expected(1, 1) = (c11 + c12 + c44) / 2;
  expected(0, 1) = expected(1, 0) = (c11 + c12 - c44) / 2;
  expected(0, 2) = expected(1, 2) = expected(2, 0) = expected(2, 1) = c12;
  expected(2, 2) = c11;
  expected(3, 3) = expected(4, 4) = c44;
  // The inverse stress transform on the right (not the transpose of the left factor) doubles
  // the xy shear entry with respect to the rotated tensor value (c11 - c12) / 2.
  expected(5, 5) = c11 - c12;

  const Matrix6d s = buildSampleStiffness(rad(45), 0, 0, C11, C12, C44);
  for (int r = 0; r < 6; ++r)
    for (int c = 0; c < 6; ++c)
      EXPECT_NEAR(s(r, c), expected(r, c), 1e-6 * GPA) << r << "," << c;
  // Fixed numbers guard against a mistake shared by the formulas above and the tested code:
  // (165.64 + 63.94 + 51.0) / 2 = 140.29.
  EXPECT_NEAR(s(0, 0) / GPA, 140.29, 0.005);
  EXPECT_NEAR(s(0, 1) / GPA, 89.29, 0.005);
  EXPECT_NEAR(s(5, 5) / GPA, 101.70, 0.005);
}

TEST(SampleStiffness, DefaultAnglesZzRowDiffersFromZzColumn) {
  const Matrix6d s =
      buildSampleStiffness(rad(333.1249), rad(2.9297), rad(72.6599), C11, C12, C44);
  const double zzRow[6] = {64.03, 64.11, 165.38, -4.60, -2.33, 0.22};
  for (int j = 0; j < 6; ++j) EXPECT_NEAR(s(2, j) / GPA, zzRow[j], 0.006) << "zz row " << j;
  // Half the shear entries of the zz row, up to rounding: -2.30 against -4.60. In a symmetric
  // matrix they would be equal.
  const double zzColumnShear[3] = {-2.30, -1.16, 0.11};
  for (int i = 0; i < 3; ++i)
    EXPECT_NEAR(s(3 + i, 2) / GPA, zzColumnShear[i], 0.006) << "zz column " << 3 + i;
}

TEST_F(RandomOrientations, ZzRowSumIsOrientationInvariant) {
  // C20 + C21 + C22 is the zz stress of a unit hydrostatic strain: c11 + 2 c12 in every frame.
  const double expected = static_cast<double>(C11) + 2.0 * static_cast<double>(C12);
  for (int trial = 0; trial < 50; ++trial) {
    const Matrix6d s = buildSampleStiffness(angle(rng), angle(rng), angle(rng), C11, C12, C44);
    // The expected sum is 293.52 GPa, so the tolerance is about 0.3 Pa. The vector (1, 1, 1, 0, 0,
    // 0) passes both transforms unchanged, which is why the sum holds along the row although the
    // matrix is not symmetric.
    EXPECT_NEAR(s(2, 0) + s(2, 1) + s(2, 2), expected, 1e-12 * expected);
  }
}

}  // namespace
}  // namespace hrstrain
