// Strain and rotation from the displacement gradient, with the traction-free surface condition.

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "solver/solver.h"

namespace hrstrain {
namespace {

constexpr double PI = 3.141592653589793;
constexpr float C11 = 165.64e9f;
constexpr float C12 = 63.94e9f;
constexpr float C44 = 51.0e9f;
constexpr int POINTS = 5;

struct Maps {
  StrainMap strain = StrainMap::Constant(6, POINTS, -7.0);
  RotationMap rotation = RotationMap::Constant(3, POINTS, -7.0);
};

GradientVector gradient(std::initializer_list<std::pair<int, double>> entries) {
  GradientVector g = GradientVector::Zero();
  for (const auto& e : entries) g(e.first) = e.second;
  return g;
}

TEST(StrainAndRotation, ElementaryGradientsAtZeroOrientation) {
  const double c11 = C11, c12 = C12;
  const double a = 3e-4, b = -2e-4, s = 1.5e-4, w = 2.5e-4, t = -1e-4, v = 4e-4;
  const double ezzA = -c12 * a / (c11 + 2 * c12);
  const double ezzB = -c12 * b / (c11 + 2 * c12);
  struct Case {
    const char* name;
    GradientVector g;
    double strain[6];  // xx yy zz yz xz xy
    double rotation[3];
  } cases[] = {
      {"zero", GradientVector::Zero(), {0, 0, 0, 0, 0, 0}, {0, 0, 0}},
      {"G5 only", gradient({{5, a}}), {a + ezzA, ezzA, ezzA, 0, 0, 0}, {0, 0, 0}},
      {"G0 only", gradient({{0, b}}), {ezzB, b + ezzB, ezzB, 0, 0, 0}, {0, 0, 0}},
      {"G1 = G6", gradient({{1, s}, {6, s}}), {0, 0, 0, 0, 0, s}, {0, 0, 0}},
      {"G1 = -G6", gradient({{1, w}, {6, -w}}), {0, 0, 0, 0, 0, 0}, {0, 0, w}},
      {"G2 = G4", gradient({{2, t}, {4, t}}), {0, 0, 0, t, 0, 0}, {0, 0, 0}},
      {"G2 = -G4", gradient({{2, t}, {4, -t}}), {0, 0, 0, 0, 0, 0}, {-t, 0, 0}},
      {"G7 = -G3", gradient({{7, v}, {3, -v}}), {0, 0, 0, 0, 0, 0}, {0, v, 0}},
      {"G7 = G3", gradient({{7, v}, {3, v}}), {0, 0, 0, 0, v, 0}, {0, 0, 0}},
  };
  const Matrix6d stiffness = buildSampleStiffness(0, 0, 0, C11, C12, C44);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Maps maps;
    storeStrainAndRotation(c.g, stiffness, 2, maps.strain, maps.rotation);
    for (int r = 0; r < 6; ++r) EXPECT_NEAR(maps.strain(r, 2), c.strain[r], 1e-18) << "strain " << r;
    for (int r = 0; r < 3; ++r)
      EXPECT_NEAR(maps.rotation(r, 2), c.rotation[r], 1e-18) << "rotation " << r;
  }
}

TEST(StrainAndRotation, SurfaceCarriesNoNormalStressInAnyOrientation) {
  // sigma_zz from the zz row of the sample stiffness acting on the strain with engineering
  // shears must vanish; differences of normal strains and the shears come from G unchanged.
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> u(-1e-3, 1e-3);
  std::uniform_real_distribution<double> angle(0, 2 * PI);
  for (int trial = 0; trial < 20; ++trial) {
    const Matrix6d c = buildSampleStiffness(angle(rng), angle(rng), angle(rng), C11, C12, C44);
    GradientVector g;
    for (int k = 0; k < 8; ++k) g(k) = u(rng);
    Maps maps;
    storeStrainAndRotation(g, c, 0, maps.strain, maps.rotation);
    const Eigen::Matrix<double, 6, 1> e = maps.strain.col(0);
    Eigen::Matrix<double, 6, 1> engineering = e;
    engineering.tail<3>() *= 2;
    EXPECT_NEAR(c.row(2).dot(engineering), 0.0, 1e-16 * C11);
    EXPECT_NEAR(e(0) - e(2), g(5), 1e-15);
    EXPECT_NEAR(e(1) - e(2), g(0), 1e-15);
    EXPECT_DOUBLE_EQ(e(3), (g(2) + g(4)) / 2);
    EXPECT_DOUBLE_EQ(e(4), (g(3) + g(7)) / 2);
    EXPECT_DOUBLE_EQ(e(5), (g(1) + g(6)) / 2);
  }
}

TEST(StrainAndRotation, WritesOnlyItsColumnAndRepeatsExactly) {
  const Matrix6d c =
      buildSampleStiffness(PI * 333.1249 / 180, PI * 2.9297 / 180, PI * 72.6599 / 180, C11, C12, C44);
  GradientVector g;
  g << 1e-4, -2e-4, 3e-4, 0.5e-4, -1e-4, 2e-4, 0.7e-4, -3e-4;
  Maps maps;
  storeStrainAndRotation(g, c, 1, maps.strain, maps.rotation);
  storeStrainAndRotation(g, c, 4, maps.strain, maps.rotation);
  for (int p : {0, 2, 3}) {
    EXPECT_TRUE((maps.strain.col(p).array() == -7.0).all()) << p;
    EXPECT_TRUE((maps.rotation.col(p).array() == -7.0).all()) << p;
  }
  EXPECT_TRUE((maps.strain.col(1).array() == maps.strain.col(4).array()).all());
  EXPECT_TRUE((maps.rotation.col(1).array() == maps.rotation.col(4).array()).all());
  EXPECT_NE(maps.strain(2, 1), 0.0);

  // A non-finite gradient reaches every output of its point.
  GradientVector bad = g;
  bad(5) = std::numeric_limits<double>::quiet_NaN();
  storeStrainAndRotation(bad, c, 3, maps.strain, maps.rotation);
  EXPECT_TRUE(std::isnan(maps.strain(0, 3)) && std::isnan(maps.strain(1, 3)) &&
              std::isnan(maps.strain(2, 3)));
}

// The full gradient: row 3a + b holds beta_ab; its symmetric part is the strain and its
// antisymmetric part the rotation, and beta_zz is the e_zz of the traction-free surface.
TEST(DisplacementGradient, LayoutAndItsStrainAndRotation) {
  const Matrix6d zero = buildSampleStiffness(0, 0, 0, C11, C12, C44);
  // One off-diagonal gradient entry at a time lands in its own cell (xy = 1, xz = 2, yx = 3,
  // yz = 5, zx = 6, zy = 7), and a cubic crystal at zero orientation gets no e_zz from it.
  const struct {
    int entry;
    int cell;
  } offDiagonal[] = {{6, 1}, {7, 2}, {1, 3}, {2, 5}, {3, 6}, {4, 7}};
  for (const auto& c : offDiagonal) {
    const PointDeformation d = pointDeformation(gradient({{c.entry, 2e-4}}), zero);
    for (int k = 0; k < 9; ++k)
      EXPECT_EQ(d.displacementGradient(k), k == c.cell ? 2e-4 : 0.0) << c.entry << " " << k;
  }

  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-1e-3, 1e-3);
  std::uniform_real_distribution<double> angle(0, 2 * PI);
  for (int trial = 0; trial < 10; ++trial) {
    const Matrix6d c = buildSampleStiffness(angle(rng), angle(rng), angle(rng), C11, C12, C44);
    GradientVector g;
    for (int k = 0; k < 8; ++k) g(k) = u(rng);
    const PointDeformation d = pointDeformation(g, c);
    Eigen::Matrix3d beta;
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) beta(a, b) = d.displacementGradient(3 * a + b);
    const Eigen::Matrix3d symmetric = (beta + beta.transpose()) / 2;
    EXPECT_NEAR(symmetric(0, 0), d.strain(0), 1e-18);
    EXPECT_NEAR(symmetric(1, 1), d.strain(1), 1e-18);
    EXPECT_EQ(beta(2, 2), d.strain(2));
    EXPECT_NEAR(symmetric(1, 2), d.strain(3), 1e-18);
    EXPECT_NEAR(symmetric(0, 2), d.strain(4), 1e-18);
    EXPECT_NEAR(symmetric(0, 1), d.strain(5), 1e-18);
    EXPECT_NEAR((beta(2, 1) - beta(1, 2)) / 2, d.rotation(0), 1e-18);  // about x
    EXPECT_NEAR((beta(0, 2) - beta(2, 0)) / 2, d.rotation(1), 1e-18);  // about y
    EXPECT_NEAR((beta(1, 0) - beta(0, 1)) / 2, d.rotation(2), 1e-18);  // about z
    // The fit fixes only differences of the normal entries.
    EXPECT_NEAR(beta(0, 0) - beta(2, 2), g(5), 1e-18);
    EXPECT_NEAR(beta(1, 1) - beta(2, 2), g(0), 1e-18);
  }
}

}  // namespace
}  // namespace hrstrain
