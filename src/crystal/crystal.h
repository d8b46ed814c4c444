#pragma once
// A crystal as the strain measurement needs it: its Laue group (symmetry as data), lattice,
// single-crystal stiffness in the crystal frame, and the Burgers vectors of its perfect
// dislocations (for the lower bound of the GND density).
//
// Frames and units: crystal frame of crystal/laue_group.h (hexagonal and trigonal: x along a,
// z along c); lengths in metres, angles in radians, stiffness in Pa.

#include <string>
#include <vector>

#include <Eigen/Core>

#include "crystal/laue_group.h"
#include "crystal/stiffness_tensor.h"

namespace hrstrain {

struct Lattice {
  double a = 0, b = 0, c = 0;                     // metres; 0: unknown
  double alpha = 0, beta = 0, gamma = 0;          // radians (between b-c, a-c, a-b)
  // Cubic: a = b = c, all angles 90 degrees. Hexagonal (and trigonal on hexagonal axes): a = b,
  // alpha = beta = 90, gamma = 120 degrees.
  static Lattice cubic(double a);
  static Lattice hexagonal(double a, double c);
};

// One family of perfect Burgers vectors, e.g. a/2 <110> of fcc or 1/3 <11-20> (<a>) of hcp.
struct BurgersFamily {
  std::string name;            // "a/2<110>", "<a> 1/3<11-20>", "<c> [0001]", "<c+a> 1/3<11-23>"
  Eigen::Vector3d direction;   // one member's unit direction, crystal frame
  double length = 0;           // metres
};

// The Burgers vector families of a structure, from its lattice: "fcc" and "diamond" (diamond
// cubic and zinc blende) a/2 <110>, length a / sqrt 2; "bcc" a/2 <111>, length a sqrt 3 / 2;
// "hcp" (and the other hexagonal close-packed stackings: "wurtzite", "4H") <a> (length a), <c>
// (length c) and <c+a> (length sqrt(a^2 + c^2)); "corundum" the basal <a> (length a), the slip
// vector of its easy basal and prism slip. Empty for another structure or an unknown lattice.
std::vector<BurgersFamily> burgersFamilies(const std::string& structure, const Lattice& lattice);

struct Crystal {
  // The Burgers vectors come from the structure and lattice (burgersFamilies).
  Crystal(std::string name, const LaueGroup& group, std::string structure, const Lattice& lattice,
          const StiffnessTensor& stiffness);

  std::string name;                      // "Silicon", "Titanium", ...
  const LaueGroup* laueGroup = nullptr;  // never null in a valid crystal
  std::string structure;                 // "fcc", "bcc", "diamond", "hcp", ... (burgersFamilies)
  Lattice lattice;
  StiffnessTensor stiffness;            // crystal frame, Pa
  std::vector<BurgersFamily> burgers;    // may be empty: no GND density for this crystal

  // The Burgers vector length of the GND lower bound, metres: the longest of the families.
  // |alpha|_F <= sum_s rho_s |b_s| <= b_max sum_s rho_s, so |alpha|_F / b_max bounds the total
  // density from below whatever mix of families is present. 0 without Burgers vectors.
  double gndBurgersLength() const;

  // Whether the crystal can be mapped: it has a Laue group, its lattice lengths are not negative
  // (0: unknown, no GND maps) and its Burgers vectors are unit directions with positive lengths.
  // The stiffness is positive definite by construction (StiffnessTensor). False with *reason.
  bool isValid(std::string* reason) const;
};

// Where a file's Cartesian crystal frame puts x on a hexagonal or trigonal lattice (z along c
// either way): along a, as this program's frame does, or along a* (30 degrees from a towards b*).
enum class HexagonalAxes { XAlongA, XAlongAStar };

// The orientation (crystal -> sample) in this program's crystal frame of an orientation a file
// gives in its own frame: g_file Rz(-30 degrees) for x along a* (the file's x is a*, 30 degrees
// from a), g_file itself for x along a. Only for hexagonal and trigonal phases; other systems
// have one frame.
Eigen::Matrix3d toProgramCrystalFrame(const Eigen::Matrix3d& gFile, HexagonalAxes fileAxes);

}  // namespace hrstrain
