// The eleven Laue groups: each is a group of proper rotations that maps its lattice onto itself
// (checked against a brute-force search for the lattice's symmetries), and the misorientation
// under each group agrees with a brute-force search over both orientations' equivalents and with
// hand-worked cases.
#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "crystal/laue_group.h"

namespace hrstrain {
namespace {

constexpr double PI = 3.141592653589793;
double rad(double degrees) { return degrees * PI / 180.0; }
double deg(double radians) { return radians * 180.0 / PI; }

Eigen::Matrix3d about(const Eigen::Vector3d& axis, double degrees) {
  return Eigen::AngleAxisd(rad(degrees), axis.normalized()).toRotationMatrix();
}

bool contains(const std::vector<Eigen::Matrix3d>& list, const Eigen::Matrix3d& m) {
  for (const Eigen::Matrix3d& s : list)
    if ((s - m).cwiseAbs().maxCoeff() < 1e-12) return true;
  return false;
}

// Lattice basis (columns a, b, c) in the crystal frame of crystal/laue_group.h.
Eigen::Matrix3d basisOf(CrystalSystem system) {
  Eigen::Matrix3d b = Eigen::Matrix3d::Zero();
  switch (system) {
    case CrystalSystem::Cubic: b = Eigen::Matrix3d::Identity(); break;
    case CrystalSystem::Tetragonal: b.diagonal() << 1.0, 1.0, 1.6; break;
    case CrystalSystem::Orthorhombic: b.diagonal() << 1.0, 1.3, 1.7; break;
    case CrystalSystem::Hexagonal:
    case CrystalSystem::Trigonal:
      // a along x, b at 120 degrees from a in the basal plane, c along z.
      b << 1.0, -0.5, 0.0, 0.0, std::sqrt(3.0) / 2.0, 0.0, 0.0, 0.0, 1.59;
      break;
    case CrystalSystem::Monoclinic:
      // b along y (the unique axis), a and c in the x-z plane at beta = 103 degrees.
      b << std::sin(rad(103.0)), 0.0, 0.0, 0.0, 1.2, 0.0, std::cos(rad(103.0)), 0.0, 1.4;
      break;
    case CrystalSystem::Triclinic:
      b << 1.0, 0.3, 0.2, 0.0, 1.1, 0.25, 0.0, 0.0, 1.3;
      break;
  }
  return b;
}

// Every proper rotation that maps the lattice onto itself, by brute force: the integer matrices
// M (entries -1, 0, 1) for which B M B^-1 is a proper rotation.
std::vector<Eigen::Matrix3d> latticeRotations(const Eigen::Matrix3d& basis) {
  std::vector<Eigen::Matrix3d> found;
  const Eigen::Matrix3d inverse = basis.inverse();
  for (int code = 0; code < 19683; ++code) {  // 3^9
    Eigen::Matrix3d m;
    int c = code;
    for (int k = 0; k < 9; ++k) {
      m(k / 3, k % 3) = c % 3 - 1;
      c /= 3;
    }
    const Eigen::Matrix3d r = basis * m * inverse;
    if ((r * r.transpose() - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff() < 1e-12 &&
        r.determinant() > 0.0)
      found.push_back(r);
  }
  return found;
}

TEST(LaueGroups, EachIsAGroupOfProperRotationsOfItsLattice) {
  const struct {
    LaueGroupId id;
    const char* name;
    const char* rotationName;
    size_t order;
    CrystalSystem system;
    bool holohedral;  // the group is every rotation of its lattice
  } cases[] = {
      {LaueGroupId::Triclinic, "-1", "1", 1, CrystalSystem::Triclinic, true},
      {LaueGroupId::Monoclinic, "2/m", "2", 2, CrystalSystem::Monoclinic, true},
      {LaueGroupId::Orthorhombic, "mmm", "222", 4, CrystalSystem::Orthorhombic, true},
      {LaueGroupId::TetragonalLow, "4/m", "4", 4, CrystalSystem::Tetragonal, false},
      {LaueGroupId::TetragonalHigh, "4/mmm", "422", 8, CrystalSystem::Tetragonal, true},
      {LaueGroupId::TrigonalLow, "-3", "3", 3, CrystalSystem::Trigonal, false},
      {LaueGroupId::TrigonalHigh, "-3m", "32", 6, CrystalSystem::Trigonal, false},
      {LaueGroupId::HexagonalLow, "6/m", "6", 6, CrystalSystem::Hexagonal, false},
      {LaueGroupId::HexagonalHigh, "6/mmm", "622", 12, CrystalSystem::Hexagonal, true},
      {LaueGroupId::CubicLow, "m-3", "23", 12, CrystalSystem::Cubic, false},
      {LaueGroupId::CubicHigh, "m-3m", "432", 24, CrystalSystem::Cubic, true},
  };
  ASSERT_EQ(laueGroups().size(), std::size(cases));
  for (const auto& c : cases) {
    const LaueGroup& g = laueGroup(c.id);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(g.id, c.id);
    EXPECT_STREQ(g.name, c.name);
    EXPECT_STREQ(g.rotationName, c.rotationName);
    EXPECT_EQ(g.system, c.system);
    EXPECT_EQ(laueGroups()[static_cast<size_t>(c.id)], &g);
    ASSERT_EQ(g.rotations.size(), c.order);
    EXPECT_EQ(g.rotations[0], Eigen::Matrix3d::Identity());
    for (const Eigen::Matrix3d& s : g.rotations) {
      EXPECT_LT((s * s.transpose() - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff(), 1e-15);
      EXPECT_NEAR(s.determinant(), 1.0, 1e-15);
      for (const Eigen::Matrix3d& t : g.rotations) EXPECT_TRUE(contains(g.rotations, s * t));
    }
    for (size_t i = 0; i < g.rotations.size(); ++i)
      for (size_t j = 0; j < i; ++j)
        EXPECT_GT((g.rotations[i] - g.rotations[j]).cwiseAbs().maxCoeff(), 0.1);
    // Every rotation maps the lattice onto itself; the holohedral group has them all.
    const std::vector<Eigen::Matrix3d> lattice = latticeRotations(basisOf(c.system));
    for (const Eigen::Matrix3d& s : g.rotations) EXPECT_TRUE(contains(lattice, s));
    if (c.holohedral) {
      EXPECT_EQ(lattice.size(), g.rotations.size());
    }
    EXPECT_EQ(&highestLaueGroup(c.system) == &g, c.holohedral || c.id == LaueGroupId::TrigonalHigh);
  }
}

// The groups of lower symmetry are subgroups of the higher ones of their system, and -3m has its
// two-fold axes along a (x), not along a* (the half-turn about y is not in it).
TEST(LaueGroups, SubgroupsAndTheTrigonalSetting) {
  const std::pair<LaueGroupId, LaueGroupId> pairs[] = {
      {LaueGroupId::TetragonalLow, LaueGroupId::TetragonalHigh},
      {LaueGroupId::TrigonalLow, LaueGroupId::TrigonalHigh},
      {LaueGroupId::TrigonalHigh, LaueGroupId::HexagonalHigh},
      {LaueGroupId::HexagonalLow, LaueGroupId::HexagonalHigh},
      {LaueGroupId::CubicLow, LaueGroupId::CubicHigh},
      {LaueGroupId::Orthorhombic, LaueGroupId::TetragonalHigh},
      {LaueGroupId::Monoclinic, LaueGroupId::Orthorhombic}};
  for (const auto& p : pairs)
    for (const Eigen::Matrix3d& s : laueGroup(p.first).rotations)
      EXPECT_TRUE(contains(laueGroup(p.second).rotations, s)) << laueGroup(p.first).name;
  const auto& trigonal = laueGroup(LaueGroupId::TrigonalHigh).rotations;
  EXPECT_TRUE(contains(trigonal, about(Eigen::Vector3d::UnitX(), 180)));
  EXPECT_FALSE(contains(trigonal, about(Eigen::Vector3d::UnitY(), 180)));
}

// Every one of the 32 point groups finds its Laue class; the trigonal settings with the two-folds
// along a* (another crystal frame) and anything that is no point group find nothing.
TEST(LaueGroups, PointGroupsFindTheirLaueClass) {
  const std::pair<const char*, LaueGroupId> names[] = {
      {"1", LaueGroupId::Triclinic},         {"-1", LaueGroupId::Triclinic},
      {"2", LaueGroupId::Monoclinic},        {"m", LaueGroupId::Monoclinic},
      {"2/m", LaueGroupId::Monoclinic},      {"222", LaueGroupId::Orthorhombic},
      {"mm2", LaueGroupId::Orthorhombic},    {"mmm", LaueGroupId::Orthorhombic},
      {"4", LaueGroupId::TetragonalLow},     {"-4", LaueGroupId::TetragonalLow},
      {"4/M", LaueGroupId::TetragonalLow},   {"422", LaueGroupId::TetragonalHigh},
      {"4mm", LaueGroupId::TetragonalHigh},  {"-42m", LaueGroupId::TetragonalHigh},
      {"-4m2", LaueGroupId::TetragonalHigh}, {"4/mmm", LaueGroupId::TetragonalHigh},
      {"3", LaueGroupId::TrigonalLow},       {"-3", LaueGroupId::TrigonalLow},
      {"32", LaueGroupId::TrigonalHigh},     {"321", LaueGroupId::TrigonalHigh},
      {"3m", LaueGroupId::TrigonalHigh},     {"3m1", LaueGroupId::TrigonalHigh},
      {"-3m", LaueGroupId::TrigonalHigh},    {"-3m1", LaueGroupId::TrigonalHigh},
      {"6", LaueGroupId::HexagonalLow},      {"-6", LaueGroupId::HexagonalLow},
      {"6/m", LaueGroupId::HexagonalLow},    {"622", LaueGroupId::HexagonalHigh},
      {"6mm", LaueGroupId::HexagonalHigh},   {"-6m2", LaueGroupId::HexagonalHigh},
      {"-62m", LaueGroupId::HexagonalHigh},  {"6/mmm", LaueGroupId::HexagonalHigh},
      {"23", LaueGroupId::CubicLow},         {" m -3 ", LaueGroupId::CubicLow},
      {"m3", LaueGroupId::CubicLow},         {"432", LaueGroupId::CubicHigh},
      {"-43m", LaueGroupId::CubicHigh},      {"m-3m", LaueGroupId::CubicHigh},
      {"m3m", LaueGroupId::CubicHigh}};
  for (const auto& n : names) {
    const LaueGroup* g = findLaueGroup(n.first);
    ASSERT_NE(g, nullptr) << n.first;
    EXPECT_EQ(g->id, n.second) << n.first;
  }
  // Each Laue group's own symbols find it.
  for (const LaueGroup* g : laueGroups()) {
    EXPECT_EQ(findLaueGroup(g->name), g) << g->name;
    EXPECT_EQ(findLaueGroup(g->rotationName), g) << g->rotationName;
  }
  for (const char* bad : {"-31m", "31m", "312", "", "m-3m1", "cubic", "hexagonal", "5", "6/mm"})
    EXPECT_EQ(findLaueGroup(bad), nullptr) << bad;
}

// Brute force: the smallest angle over every pair of equivalent descriptions a S_i, b S_j,
// with the angle from acos of the trace (a different formula from rotationAngle's atan2).
double bruteForceMisorientation(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b,
                                const LaueGroup& g) {
  double best = 10.0;
  for (const Eigen::Matrix3d& si : g.rotations)
    for (const Eigen::Matrix3d& sj : g.rotations) {
      const double cosine = std::clamp(((a * si).transpose() * (b * sj)).trace() * 0.5 - 0.5,
                                       -1.0, 1.0);
      best = std::min(best, std::acos(cosine));
    }
  return best;
}

Eigen::Matrix3d randomRotation(std::mt19937_64& rng) {
  std::normal_distribution<double> normal;
  Eigen::Quaterniond q(normal(rng), normal(rng), normal(rng), normal(rng));
  return q.normalized().toRotationMatrix();
}

TEST(LaueGroups, MisorientationAgreesWithABruteForceSearch) {
  std::mt19937_64 rng(20270103);
  for (const LaueGroup* g : laueGroups()) {
    SCOPED_TRACE(g->name);
    for (int k = 0; k < 200; ++k) {
      const Eigen::Matrix3d a = randomRotation(rng);
      // Half the pairs close together (grain interiors), half anywhere.
      const Eigen::Matrix3d b =
          k % 2 ? randomRotation(rng)
                : Eigen::Matrix3d(a * about(Eigen::Vector3d(1, 2, 3), 0.1 * (k % 50)) *
                                  g->rotations[static_cast<size_t>(k) % g->rotations.size()]);
      double angle = -1.0;
      const Eigen::Matrix3d nearest = nearestEquivalent(a, b, *g, &angle);
      const double brute = bruteForceMisorientation(a, b, *g);
      EXPECT_NEAR(angle, brute, 1e-7);
      EXPECT_EQ(misorientation(a, b, *g), angle);
      EXPECT_NEAR(rotationAngle(a.transpose() * nearest), angle, 1e-12);
      EXPECT_LE(angle, g->maxMisorientation + 1e-9);
      // Symmetric in a and b, unchanged by a symmetry rotation of either.
      EXPECT_NEAR(misorientation(b, a, *g), angle, 1e-12);
      EXPECT_NEAR(misorientation(a * g->rotations.back(), b, *g), angle, 1e-12);
    }
  }
}

// Hand-worked cases: a turn R of the crystal (b = a R) and the misorientation each group gives.
// A 60 degree turn about c is no misorientation in 6/mmm or 6/m, but 60 degrees in -3m and -3;
// a half-turn about a (x) is a symmetry of -3m, one about b* (y) leaves 60 degrees.
TEST(LaueGroups, HandWorkedMisorientations) {
  const Eigen::Vector3d x = Eigen::Vector3d::UnitX(), y = Eigen::Vector3d::UnitY(),
                        z = Eigen::Vector3d::UnitZ();
  const struct {
    LaueGroupId group;
    Eigen::Vector3d axis;
    double turn;      // degrees
    double expected;  // degrees
  } cases[] = {
      {LaueGroupId::CubicHigh, x, 90, 0},       {LaueGroupId::CubicHigh, z, 45, 45},
      {LaueGroupId::CubicHigh, {1, 1, 1}, 60, 60}, {LaueGroupId::CubicHigh, {1, 1, 1}, 120, 0},
      {LaueGroupId::CubicLow, z, 90, 90},       {LaueGroupId::CubicLow, {1, 1, 1}, 120, 0},
      {LaueGroupId::CubicLow, z, 180, 0},
      {LaueGroupId::HexagonalHigh, z, 60, 0},   {LaueGroupId::HexagonalHigh, z, 30, 30},
      {LaueGroupId::HexagonalHigh, x, 90, 90},  {LaueGroupId::HexagonalHigh, y, 180, 0},
      {LaueGroupId::HexagonalLow, z, 60, 0},    {LaueGroupId::HexagonalLow, x, 180, 180},
      {LaueGroupId::TrigonalHigh, z, 60, 60},   {LaueGroupId::TrigonalHigh, x, 180, 0},
      {LaueGroupId::TrigonalHigh, y, 180, 60},  {LaueGroupId::TrigonalHigh, z, 120, 0},
      {LaueGroupId::TrigonalLow, z, 180, 60},   {LaueGroupId::TrigonalLow, x, 180, 180},
      {LaueGroupId::TetragonalHigh, z, 90, 0},  {LaueGroupId::TetragonalHigh, z, 45, 45},
      {LaueGroupId::TetragonalHigh, x, 180, 0}, {LaueGroupId::TetragonalLow, x, 180, 180},
      {LaueGroupId::TetragonalLow, z, 90, 0},   {LaueGroupId::Orthorhombic, z, 90, 90},
      {LaueGroupId::Orthorhombic, y, 180, 0},   {LaueGroupId::Monoclinic, y, 180, 0},
      {LaueGroupId::Monoclinic, z, 180, 180},   {LaueGroupId::Triclinic, {1, 2, 3}, 10, 10},
  };
  const Eigen::Matrix3d a = about(Eigen::Vector3d(0.3, -0.5, 0.8), 37.0);
  for (const auto& c : cases) {
    const LaueGroup& g = laueGroup(c.group);
    EXPECT_NEAR(deg(misorientation(a, a * about(c.axis, c.turn), g)), c.expected, 1e-9)
        << g.name << " turn " << c.turn << " about " << c.axis.transpose();
  }
}

// The largest misorientation of each group: no pair of many random orientations exceeds it, and
// the largest of them comes close (the fundamental zones' far corners are reached).
TEST(LaueGroups, LargestMisorientationIsReachedAndNeverExceeded) {
  std::mt19937_64 rng(7);
  const Eigen::Matrix3d identity = Eigen::Matrix3d::Identity();
  for (const LaueGroup* g : laueGroups()) {
    double largest = 0.0;
    for (int k = 0; k < 200000; ++k)
      largest = std::max(largest, misorientation(identity, randomRotation(rng), *g));
    EXPECT_LE(largest, g->maxMisorientation + 1e-12) << g->name;
    EXPECT_GT(largest, g->maxMisorientation - rad(1.5)) << g->name << " " << deg(largest);
  }
}

TEST(RotationAngle, KeepsPrecisionNearZeroAndHalfTurn) {
  for (double degrees : {1e-9, 1e-3, 1.0, 90.0, 179.0, 180.0})
    EXPECT_NEAR(rotationAngle(about(Eigen::Vector3d(1, -2, 0.5), degrees)), rad(degrees),
                rad(degrees) * 1e-9 + 1e-15)
        << degrees;
}

}  // namespace
}  // namespace hrstrain
