// The stiffness table: lookup by the names vendors and users write, and no false matches.
#include <cmath>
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

}  // namespace
}  // namespace hrstrain
