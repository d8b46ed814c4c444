// The stiffness table: lookup by the names vendors and users write, and no false matches.
#include <cmath>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "project/cubic_materials.h"

namespace hrstrain {
namespace {

TEST(CubicMaterials, CommonNamesFindTheirEntry) {
  const struct {
    const char* name;
    const char* symbol;
  } cases[] = {
      {"Nickel", "Ni"},     {"ni", "Ni"},        {"NICKEL", "Ni"},    {"Iron bcc", "Fe"},
      {"Fe", "Fe"},         {"Fe-BCC", "Fe"},    {"alpha-Fe", "Fe"},  {"Iron (Alpha)", "Fe"},
      {"Ferrite", "Fe"},    {"Silicon", "Si"},   {" si ", "Si"},      {"Aluminum", "Al"},
      {"Aluminium", "Al"},  {"Copper", "Cu"},    {"Germanium", "Ge"}, {"Tungsten", "W"},
      {"Gold", "Au"},       {"Silver", "Ag"},    {"Molybdenum", "Mo"}, {"Chromium", "Cr"},
      {"GaAs", "GaAs"},     {"Gallium Arsenide", "GaAs"}, {"Diamond", "C"},
  };
  for (const auto& c : cases) {
    const CubicMaterial* m = findCubicMaterial(c.name);
    ASSERT_NE(m, nullptr) << c.name;
    EXPECT_STREQ(m->symbol, c.symbol) << c.name;
  }
}

TEST(CubicMaterials, UnknownOrDifferentPhasesFindNothing) {
  // Face-centred iron has other constants than ferrite; titanium is not cubic; "Nickel
  // superalloy" is not pure nickel. None of them may borrow a wrong entry.
  for (const char* name : {"Iron fcc", "Austenite", "Titanium", "Nickel superalloy", "", "  ",
                           "Si3N4", "Nickle"})
    EXPECT_EQ(findCubicMaterial(name), nullptr) << name;
}

// A mistyped entry (a swapped c12 and c44, a digit too many) would most likely break the
// stability of the cubic stiffness or its plausible range.
TEST(CubicMaterials, EveryEntryIsAStableCubicStiffnessWithASource) {
  for (const CubicMaterial& m : cubicMaterials()) {
    EXPECT_GT(m.c44Gpa, 0) << m.name;
    EXPECT_GT(m.c11Gpa, std::abs(m.c12Gpa)) << m.name;
    EXPECT_GT(m.c11Gpa + 2 * m.c12Gpa, 0) << m.name;
    EXPECT_GT(m.c11Gpa, 50) << m.name;
    EXPECT_LT(m.c11Gpa, 1200) << m.name;
    EXPECT_GT(std::string(m.source).size(), 0u) << m.name;
    EXPECT_EQ(findCubicMaterial(m.name), &m);
    EXPECT_EQ(findCubicMaterial(m.symbol), &m);
  }
}

// Lattice constant and structure against an independent quantity: the mass density they imply
// (atoms per cubic cell: fcc 4, bcc 2, diamond and zinc blende 8) with standard atomic weights,
// against handbook densities at room temperature (CRC Handbook of Chemistry and Physics). A
// wrong digit or structure moves the density by far more than the 1.5 % allowed.
TEST(CubicMaterials, LatticeConstantsGiveTheKnownMassDensities) {
  struct Known {
    const char* symbol;
    double gramsPerMole;   // per atom (GaAs: mean of Ga and As)
    double gramsPerCm3;
  };
  const Known known[] = {
      {"Si", 28.0855, 2.329},  {"Ge", 72.630, 5.323},  {"Ni", 58.6934, 8.908},
      {"Cu", 63.546, 8.96},    {"Al", 26.9815, 2.70},  {"Fe", 55.845, 7.874},
      {"W", 183.84, 19.25},    {"Au", 196.967, 19.30}, {"Ag", 107.868, 10.49},
      {"Mo", 95.95, 10.28},    {"Cr", 51.996, 7.19},   {"GaAs", 144.645 / 2, 5.3176},
      {"C", 12.011, 3.515},
  };
  const double avogadro = 6.02214076e23;
  ASSERT_EQ(std::size(known), cubicMaterials().size());
  for (const Known& k : known) {
    const CubicMaterial* m = findCubicMaterial(k.symbol);
    ASSERT_NE(m, nullptr) << k.symbol;
    const std::string structure = m->structure;
    const int atoms = structure == "fcc" ? 4 : structure == "bcc" ? 2 : structure == "diamond" ? 8 : 0;
    ASSERT_GT(atoms, 0) << k.symbol << " structure " << structure;
    EXPECT_GT(std::string(m->latticeSource).size(), 0u) << k.symbol;
    const double cellCm3 = std::pow(m->latticeConstantNm * 1e-7, 3);
    const double density = atoms * k.gramsPerMole / avogadro / cellCm3;
    EXPECT_NEAR(density, k.gramsPerCm3, 0.015 * k.gramsPerCm3) << k.symbol;
  }
}

}  // namespace
}  // namespace hrstrain
