#include "crystal/crystal.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "analysis/gnd.h"

namespace hrstrain {

namespace {
constexpr double PI = 3.141592653589793;
}

Lattice Lattice::cubic(double a) {
  Lattice l;
  l.a = l.b = l.c = a;
  l.alpha = l.beta = l.gamma = PI / 2.0;
  return l;
}

Lattice Lattice::hexagonal(double a, double c) {
  Lattice l;
  l.a = l.b = a;
  l.c = c;
  l.alpha = l.beta = PI / 2.0;
  l.gamma = 2.0 * PI / 3.0;
  return l;
}

std::vector<BurgersFamily> burgersFamilies(const std::string& structure, const Lattice& lattice) {
  const double a = lattice.a;
  const double c = lattice.c;
  std::vector<BurgersFamily> families;
  if (!(a > 0)) return families;
  if (structure == "fcc" || structure == "diamond") {
    families.push_back({"a/2<110>", Eigen::Vector3d(1, 1, 0).normalized(),
                        burgersVectorLength(CrystalStructure::FaceCentredCubic, a)});
  } else if (structure == "bcc") {
    families.push_back({"a/2<111>", Eigen::Vector3d(1, 1, 1).normalized(),
                        burgersVectorLength(CrystalStructure::BodyCentredCubic, a)});
  } else if (structure == "hcp" || structure == "wurtzite" || structure == "4H" ||
             structure == "corundum") {
    // x along a: 1/3 [2 -1 -1 0] is the vector a itself.
    families.push_back({"<a> 1/3<11-20>", Eigen::Vector3d::UnitX(), a});
    if (structure != "corundum" && c > 0) {
      families.push_back({"<c> [0001]", Eigen::Vector3d::UnitZ(), c});
      families.push_back({"<c+a> 1/3<11-23>", Eigen::Vector3d(a, 0, c).normalized(),
                          std::sqrt(a * a + c * c)});
    }
  }
  return families;
}

Crystal::Crystal(std::string name_, const LaueGroup& group, std::string structure_,
                 const Lattice& lattice_, const StiffnessTensor& stiffness_)
    : name(std::move(name_)),
      laueGroup(&group),
      structure(std::move(structure_)),
      lattice(lattice_),
      stiffness(stiffness_),
      burgers(burgersFamilies(structure, lattice)) {}

double Crystal::gndBurgersLength() const {
  double longest = 0.0;
  for (const BurgersFamily& f : burgers) longest = std::max(longest, f.length);
  return longest;
}

bool Crystal::isValid(std::string* reason) const {
  const auto fail = [&](const std::string& why) {
    if (reason) *reason = "crystal '" + name + "' " + why;
    return false;
  };
  if (laueGroup == nullptr) return fail("has no Laue group");
  if (!(lattice.a >= 0 && lattice.b >= 0 && lattice.c >= 0))
    return fail("has a negative or undefined lattice length");
  for (const BurgersFamily& f : burgers)
    if (!(f.length > 0) || !(std::abs(f.direction.norm() - 1.0) < 1e-12))
      return fail("has a Burgers vector family (" + f.name +
                  ") without a unit direction and a positive length");
  return true;
}

Eigen::Matrix3d toProgramCrystalFrame(const Eigen::Matrix3d& gFile, HexagonalAxes fileAxes) {
  if (fileAxes == HexagonalAxes::XAlongA) return gFile;
  // The program's x (along a) is the file's direction at -30 degrees about c: v_file = Rz(-30)
  // v_program, so v_sample = g_file v_file = g_file Rz(-30) v_program.
  const double h = std::sqrt(3.0) / 2.0;
  Eigen::Matrix3d turn;
  turn << h, 0.5, 0.0, -0.5, h, 0.0, 0.0, 0.0, 1.0;
  return gFile * turn;
}

}  // namespace hrstrain
