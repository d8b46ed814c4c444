#include "crystal/laue_group.h"

#include <cctype>
#include <cmath>
#include <stdexcept>

#include <Eigen/LU>

namespace hrstrain {

namespace {

constexpr double PI = 3.141592653589793;
double degrees(double d) { return d * PI / 180.0; }

using Rotations = std::vector<Eigen::Matrix3d>;

Eigen::Matrix3d diagonal(double x, double y, double z) {
  return Eigen::Vector3d(x, y, z).asDiagonal();
}

// Rotation about z by k/n of a turn, entries from an exact table where the angle is a multiple
// of 30 degrees (so that products of group elements stay exact to rounding).
void cosSin(int k, int n, double* c, double* s) {
  const int twelfths = (12 * k / n) % 12;  // n divides 12 for every axis used here
  static const double h = std::sqrt(3.0) / 2.0;
  static const double cosines[12] = {1, h, 0.5, 0, -0.5, -h, -1, -h, -0.5, 0, 0.5, h};
  static const double sines[12] = {0, 0.5, h, 1, h, 0.5, 0, -0.5, -h, -1, -h, -0.5};
  *c = cosines[twelfths];
  *s = sines[twelfths];
}

// The n-fold rotations about z: Rz(360 k / n), k = 0 .. n - 1.
Rotations aboutZ(int n) {
  Rotations list;
  for (int k = 0; k < n; ++k) {
    double c, s;
    cosSin(k, n, &c, &s);
    Eigen::Matrix3d r;
    r << c, -s, 0, s, c, 0, 0, 0, 1;
    list.push_back(r);
  }
  return list;
}

// Two-fold axes in the basal plane at angles 180 k / n from x, k = 0 .. n - 1 (the half-turn
// about (cos t, sin t, 0) is [[cos 2t, sin 2t, 0], [sin 2t, -cos 2t, 0], [0, 0, -1]]).
Rotations basalTwoFolds(int n) {
  Rotations list;
  for (int k = 0; k < n; ++k) {
    double c, s;
    cosSin(k, n, &c, &s);  // cos and sin of 2t = 360 k / n
    Eigen::Matrix3d r;
    r << c, s, 0, s, -c, 0, 0, 0, -1;
    list.push_back(r);
  }
  return list;
}

Rotations joined(Rotations a, const Rotations& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The cubic rotations: every permutation of the axes with every choice of signs, the proper
// ones kept, the identity (permutation 0 1 2, all signs +) first. evenOnly keeps the cyclic
// permutations (the first three), which are the twelve rotations of 23.
Rotations cubicRotations(bool evenOnly) {
  Rotations list;
  const int permutations[6][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}, {0, 2, 1}, {2, 1, 0}, {1, 0, 2}};
  const int count = evenOnly ? 3 : 6;
  for (int k = 0; k < count; ++k)
    for (int signs = 0; signs < 8; ++signs) {
      Eigen::Matrix3d s = Eigen::Matrix3d::Zero();
      for (int i = 0; i < 3; ++i) s(i, permutations[k][i]) = (signs >> i) & 1 ? -1.0 : 1.0;
      if (s.determinant() > 0.0) list.push_back(s);
    }
  return list;
}

std::vector<LaueGroup> buildGroups() {
  const Eigen::Matrix3d I = Eigen::Matrix3d::Identity();
  // Largest misorientations (the farthest point of each fundamental zone): 180 degrees for the
  // cyclic groups (a half-turn about an axis perpendicular to theirs stays a half-turn), 120
  // for 222 (the three-fold about <111>), and the values of the dihedral and cubic zones'
  // corners, 2 atan of the distance of the corner in Rodrigues space (checked against a
  // brute-force search in the tests): 4/mmm 98.42, -3m 104.48, 6/mmm 93.84, m-3 90.00 and
  // m-3m 62.80 degrees.
  std::vector<LaueGroup> g;
  g.push_back({LaueGroupId::Triclinic, "-1", "1", CrystalSystem::Triclinic, {I}, PI});
  g.push_back({LaueGroupId::Monoclinic, "2/m", "2", CrystalSystem::Monoclinic,
               {I, diagonal(-1, 1, -1)}, PI});
  g.push_back({LaueGroupId::Orthorhombic, "mmm", "222", CrystalSystem::Orthorhombic,
               {I, diagonal(1, -1, -1), diagonal(-1, 1, -1), diagonal(-1, -1, 1)},
               degrees(120.0)});
  g.push_back({LaueGroupId::TetragonalLow, "4/m", "4", CrystalSystem::Tetragonal, aboutZ(4), PI});
  g.push_back({LaueGroupId::TetragonalHigh, "4/mmm", "422", CrystalSystem::Tetragonal,
               joined(aboutZ(4), basalTwoFolds(4)), degrees(98.42)});
  g.push_back({LaueGroupId::TrigonalLow, "-3", "3", CrystalSystem::Trigonal, aboutZ(3), PI});
  g.push_back({LaueGroupId::TrigonalHigh, "-3m", "32", CrystalSystem::Trigonal,
               joined(aboutZ(3), basalTwoFolds(3)), degrees(104.48)});
  g.push_back({LaueGroupId::HexagonalLow, "6/m", "6", CrystalSystem::Hexagonal, aboutZ(6), PI});
  g.push_back({LaueGroupId::HexagonalHigh, "6/mmm", "622", CrystalSystem::Hexagonal,
               joined(aboutZ(6), basalTwoFolds(6)), degrees(93.84)});
  g.push_back({LaueGroupId::CubicLow, "m-3", "23", CrystalSystem::Cubic, cubicRotations(true),
               degrees(90.0)});
  g.push_back({LaueGroupId::CubicHigh, "m-3m", "432", CrystalSystem::Cubic, cubicRotations(false),
               degrees(62.8)});
  return g;
}

const std::vector<LaueGroup>& groups() {
  static const std::vector<LaueGroup> list = buildGroups();
  return list;
}

std::string withoutSpaces(const std::string& text) {
  std::string out;
  for (unsigned char c : text)
    if (!std::isspace(c)) out.push_back(static_cast<char>(std::tolower(c)));
  return out;
}

}  // namespace

const char* crystalSystemName(CrystalSystem system) {
  switch (system) {
    case CrystalSystem::Triclinic: return "triclinic";
    case CrystalSystem::Monoclinic: return "monoclinic";
    case CrystalSystem::Orthorhombic: return "orthorhombic";
    case CrystalSystem::Tetragonal: return "tetragonal";
    case CrystalSystem::Trigonal: return "trigonal";
    case CrystalSystem::Hexagonal: return "hexagonal";
    case CrystalSystem::Cubic: return "cubic";
  }
  return "unknown";
}

const LaueGroup& laueGroup(LaueGroupId id) { return groups()[static_cast<size_t>(id)]; }

const std::vector<const LaueGroup*>& laueGroups() {
  static const std::vector<const LaueGroup*> list = [] {
    std::vector<const LaueGroup*> l;
    for (const LaueGroup& g : groups()) l.push_back(&g);
    return l;
  }();
  return list;
}

const LaueGroup* findLaueGroup(const std::string& text) {
  const std::string key = withoutSpaces(text);
  if (key.empty()) return nullptr;
  // The 32 point groups by Laue class (with the short cubic symbols without the bar, m3 and m3m).
  static const struct {
    const char* symbols[9];
    LaueGroupId id;
  } classes[] = {
      {{"1", "-1"}, LaueGroupId::Triclinic},
      {{"2", "m", "2/m"}, LaueGroupId::Monoclinic},
      {{"222", "mm2", "mmm"}, LaueGroupId::Orthorhombic},
      {{"4", "-4", "4/m"}, LaueGroupId::TetragonalLow},
      {{"422", "4mm", "-42m", "-4m2", "4/mmm"}, LaueGroupId::TetragonalHigh},
      {{"3", "-3"}, LaueGroupId::TrigonalLow},
      {{"32", "321", "3m", "3m1", "-3m", "-3m1"}, LaueGroupId::TrigonalHigh},
      {{"6", "-6", "6/m"}, LaueGroupId::HexagonalLow},
      {{"622", "6mm", "-6m2", "-62m", "6/mmm"}, LaueGroupId::HexagonalHigh},
      {{"23", "m-3", "m3"}, LaueGroupId::CubicLow},
      {{"432", "-43m", "m-3m", "m3m"}, LaueGroupId::CubicHigh},
  };
  for (const auto& c : classes)
    for (const char* symbol : c.symbols)
      if (symbol != nullptr && key == symbol) return &laueGroup(c.id);
  return nullptr;
}

const LaueGroup& highestLaueGroup(CrystalSystem system) {
  switch (system) {
    case CrystalSystem::Triclinic: return laueGroup(LaueGroupId::Triclinic);
    case CrystalSystem::Monoclinic: return laueGroup(LaueGroupId::Monoclinic);
    case CrystalSystem::Orthorhombic: return laueGroup(LaueGroupId::Orthorhombic);
    case CrystalSystem::Tetragonal: return laueGroup(LaueGroupId::TetragonalHigh);
    case CrystalSystem::Trigonal: return laueGroup(LaueGroupId::TrigonalHigh);
    case CrystalSystem::Hexagonal: return laueGroup(LaueGroupId::HexagonalHigh);
    case CrystalSystem::Cubic: return laueGroup(LaueGroupId::CubicHigh);
  }
  throw std::invalid_argument("highestLaueGroup: unknown crystal system");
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
                                  const LaueGroup& group, double* angle) {
  // The rotation angle of a^T b S grows as its trace falls, so the nearest equivalent is the S
  // of the largest trace. trace(M S) = sum_ij M_ij S_ji.
  const Eigen::Matrix3d m = a.transpose() * b;
  const std::vector<Eigen::Matrix3d>& rotations = group.rotations;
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

double misorientation(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b, const LaueGroup& group) {
  double angle = 0.0;
  nearestEquivalent(a, b, group, &angle);
  return angle;
}

}  // namespace hrstrain
