// Cubic symmetry rotations, rotation angles, misorientations and Euler angles.
#include <algorithm>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include "elasticity/stiffness.h"
#include "grains/cubic_symmetry.h"

namespace hrstrain {
namespace {

constexpr double PI = 3.141592653589793;
constexpr double DEG = PI / 180.0;

Eigen::Matrix3d rotation(double degrees, const Eigen::Vector3d& axis) {
  return Eigen::AngleAxisd(degrees * DEG, axis.normalized()).toRotationMatrix();
}

Eigen::Matrix3d randomRotation(std::mt19937_64& engine) {
  std::normal_distribution<double> normal;
  Eigen::Quaterniond q(normal(engine), normal(engine), normal(engine), normal(engine));
  return q.normalized().toRotationMatrix();
}

TEST(CubicSymmetry, TwentyFourDistinctProperRotationsFormingAGroup) {
  const auto& s = cubicSymmetryRotations();
  EXPECT_TRUE(s[0].isIdentity());
  for (size_t i = 0; i < s.size(); ++i) {
    EXPECT_NEAR(s[i].determinant(), 1.0, 1e-15);
    EXPECT_TRUE((s[i] * s[i].transpose()).isIdentity(1e-15));
    for (size_t j = 0; j < s.size(); ++j) {
      if (i != j) {
        EXPECT_FALSE(s[i].isApprox(s[j])) << i << " " << j;
      }
      // The product is again one of the 24.
      const Eigen::Matrix3d product = s[i] * s[j];
      int found = 0;
      for (const auto& t : s) found += (t - product).cwiseAbs().maxCoeff() < 1e-15 ? 1 : 0;
      EXPECT_EQ(found, 1);
    }
  }
}

TEST(CubicSymmetry, RotationAngleIsAccurateFromTinyToHalfTurn) {
  for (double degrees : {0.0, 1e-7, 1e-3, 0.5, 30.0, 90.0, 179.0, 180.0}) {
    const double angle = rotationAngle(rotation(degrees, {0.3, -0.5, 0.8}));
    EXPECT_NEAR(angle, degrees * DEG, 1e-15 + 1e-12 * degrees * DEG) << degrees;
  }
}

// Brute force over both sides' equivalents: min over S_i, S_j of the angle of
// (a S_i)^T (b S_j). Independent of the single-sided search of the code.
double bruteForceMisorientation(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b) {
  double best = 10.0;
  for (const auto& si : cubicSymmetryRotations())
    for (const auto& sj : cubicSymmetryRotations()) {
      const Eigen::Matrix3d m = (a * si).transpose() * (b * sj);
      best = std::min(best, std::acos(std::clamp(0.5 * (m.trace() - 1.0), -1.0, 1.0)));
    }
  return best;
}

TEST(CubicMisorientation, HandWorkedCases) {
  const Eigen::Matrix3d g = orientationMatrix(0.4, 1.1, 2.3);  // a general orientation
  // The corner of the cubic fundamental zone: Rodrigues vector (t, t, 1 - 2t), t = sqrt 2 - 1.
  const double t = std::sqrt(2.0) - 1.0;
  const Eigen::Vector3d corner(t, t, 1.0 - 2.0 * t);
  const double cornerDegrees = 2.0 * std::atan(corner.norm()) / DEG;
  EXPECT_NEAR(cornerDegrees, 62.80, 0.005);
  struct Case {
    const char* what;
    Eigen::Matrix3d b;
    double degrees;
  };
  const Case cases[] = {
      {"same", g, 0.0},
      {"45 about [001] in the crystal frame", g * rotation(45, {0, 0, 1}), 45.0},
      {"80 about [001]: 90 is a symmetry", g * rotation(80, {0, 0, 1}), 10.0},
      {"60 about [111]: the twin", g * rotation(60, {1, 1, 1}), 60.0},
      {"120 about [111] is a symmetry", g * rotation(120, {1, 1, 1}), 0.0},
      {"180 about [110] is a symmetry", g * rotation(180, {1, 1, 0}), 0.0},
      {"3 about [123]", g * rotation(3, {1, 2, 3}), 3.0},
      {"fundamental-zone corner", g * rotation(cornerDegrees, corner), cornerDegrees},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(cubicMisorientation(g, c.b) / DEG, c.degrees, 1e-9) << c.what;
    EXPECT_NEAR(cubicMisorientation(c.b, g) / DEG, c.degrees, 1e-9) << c.what;
  }
}

TEST(CubicMisorientation, SymmetryActsInTheCrystalFrameNotTheSampleFrame) {
  const Eigen::Matrix3d g = orientationMatrix(0.4, 1.1, 2.3);
  int nonZeroInSampleFrame = 0;
  for (const auto& s : cubicSymmetryRotations()) {
    // g S is the same crystal: misorientation 0, and nearestEquivalent brings it back to g.
    double angle = 1.0;
    const Eigen::Matrix3d back = nearestEquivalent(g, g * s, &angle);
    EXPECT_LT(angle, 1e-12);
    EXPECT_TRUE(back.isApprox(g, 1e-12));
    // S g turns the crystal about sample axes: a different orientation unless S = I.
    if (cubicMisorientation(g, s * g) > 1.0 * DEG) ++nonZeroInSampleFrame;
  }
  EXPECT_EQ(nonZeroInSampleFrame, 23);
}

TEST(CubicMisorientation, AgreesWithBruteForceAndStaysInTheFundamentalZone) {
  std::mt19937_64 engine(7);
  double largest = 0.0;
  for (int i = 0; i < 2000; ++i) {
    const Eigen::Matrix3d a = randomRotation(engine);
    const Eigen::Matrix3d b = randomRotation(engine);
    const double angle = cubicMisorientation(a, b);
    largest = std::max(largest, angle);
    if (i < 200) {
      EXPECT_NEAR(angle, bruteForceMisorientation(a, b), 1e-7);
      // A common rotation of both in the sample frame changes nothing.
      const Eigen::Matrix3d r = randomRotation(engine);
      EXPECT_NEAR(cubicMisorientation(r * a, r * b), angle, 1e-12);
    }
  }
  EXPECT_LE(largest / DEG, 62.81);
  EXPECT_GT(largest / DEG, 55.0);  // random pairs do come near the bound
}

TEST(BungeEulerAngles, RoundTripThroughTheOrientationMatrix) {
  struct Case {
    double phi1, Phi, phi2;
  };
  const Case cases[] = {{0.4, 1.1, 2.3}, {6.0, 0.2, 0.1}, {3.5, 3.0, 5.9},
                        {1.0, 0.0, 0.0}, {2.0, PI, 0.0}, {0.0, PI / 2, 0.0}};
  for (const Case& c : cases) {
    const Eigen::Matrix3d g = orientationMatrix(c.phi1, c.Phi, c.phi2);
    const Eigen::Vector3d e = bungeEulerAngles(g);
    EXPECT_TRUE(orientationMatrix(e(0), e(1), e(2)).isApprox(g, 1e-12));
    EXPECT_GE(e(0), 0.0);
    EXPECT_LT(e(0), 2 * PI);
    EXPECT_GE(e(2), 0.0);
    EXPECT_LT(e(2), 2 * PI);
    if (c.Phi > 0.0 && c.Phi < PI) {
      EXPECT_NEAR(e(0), c.phi1, 1e-12);
      EXPECT_NEAR(e(1), c.Phi, 1e-12);
      EXPECT_NEAR(e(2), c.phi2, 1e-12);
    }
  }
}

}  // namespace
}  // namespace hrstrain
