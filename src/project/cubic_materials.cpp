#include "project/cubic_materials.h"

#include <cctype>

namespace hrstrain {
namespace {

// Sources, abbreviated in the entries:
//   H&L: J. P. Hirth and J. Lothe, Theory of Dislocations, 2nd ed. (Wiley, 1982), the table of
//        elastic constants of cubic crystals (values at room temperature).
//   S&W: G. Simmons and H. Wang, Single Crystal Elastic Constants and Calculated Aggregate
//        Properties: A Handbook, 2nd ed. (MIT Press, 1971).
//   Blakemore: J. S. Blakemore, "Semiconducting and other major properties of gallium
//        arsenide", J. Appl. Phys. 53, R123 (1982).
//   M&A: H. J. McSkimin and P. Andreatch, "Elastic moduli of diamond as a function of pressure
//        and temperature", J. Appl. Phys. 43, 2944 (1972).
//   Kittel: C. Kittel, Introduction to Solid State Physics, 8th ed. (Wiley, 2005), chapter 1,
//        the tables of lattice constants of fcc, bcc and diamond-structure crystals (room
//        temperature).
//   CODATA: the lattice parameter of silicon, CODATA 2018 recommended values (NIST),
//        a = 543.1020511 pm at 22.5 degC.
// Lattice constants enter only the GND density, as 1/b: the handbook scatter (below 0.3 %) is
// far below that of the density itself.
// The scatter between handbooks is a few per cent for most metals; it changes e_zz (the only
// component that uses the constants) by the same fraction of e_zz.
const std::vector<CubicMaterial> TABLE = {
    {"Silicon", "Si", 165.7, 63.9, 79.6, "H&L; S&W", "diamond", 0.5431020511, "CODATA"},
    {"Germanium", "Ge", 128.5, 48.3, 66.8, "H&L; S&W", "diamond", 0.5658, "Kittel"},
    {"Nickel", "Ni", 246.5, 147.3, 124.7, "H&L", "fcc", 0.352, "Kittel"},
    {"Copper", "Cu", 168.4, 121.4, 75.4, "H&L; S&W", "fcc", 0.361, "Kittel"},
    {"Aluminium", "Al", 108.2, 61.3, 28.5, "H&L", "fcc", 0.405, "Kittel"},
    {"Iron bcc", "Fe", 242.0, 146.5, 112.0, "H&L (alpha iron)", "bcc", 0.287, "Kittel"},
    {"Tungsten", "W", 522.4, 204.4, 160.6, "S&W", "bcc", 0.316, "Kittel"},
    {"Gold", "Au", 186.0, 157.0, 42.0, "H&L", "fcc", 0.408, "Kittel"},
    {"Silver", "Ag", 124.0, 93.4, 46.1, "H&L", "fcc", 0.409, "Kittel"},
    {"Molybdenum", "Mo", 460.0, 176.0, 110.0, "H&L", "bcc", 0.315, "Kittel"},
    {"Chromium", "Cr", 350.0, 67.8, 100.8, "H&L", "bcc", 0.288, "Kittel"},
    {"Gallium arsenide", "GaAs", 118.8, 53.8, 59.4, "Blakemore", "diamond", 0.565325,
     "Blakemore"},
    {"Diamond", "C", 1079.0, 124.0, 578.0, "M&A", "diamond", 0.3567, "Kittel"},
};

// Further names vendors and users write for the entries above, already normalised.
struct Alias {
  const char* normalised;
  const char* symbol;
};
const Alias ALIASES[] = {
    {"aluminum", "Al"},   {"ironalpha", "Fe"}, {"alphairon", "Fe"}, {"alphafe", "Fe"},
    {"fealpha", "Fe"},    {"febcc", "Fe"},     {"ferrite", "Fe"},   {"iron", "Fe"},
    {"bcciron", "Fe"},    {"diamondcubic", "C"},
    {"galliumarsenide", "GaAs"},
};

// Lower case, letters and digits only.
std::string normalise(const std::string& text) {
  std::string out;
  for (unsigned char c : text)
    if (std::isalnum(c)) out.push_back(static_cast<char>(std::tolower(c)));
  return out;
}

const CubicMaterial* bySymbol(const std::string& symbol) {
  for (const CubicMaterial& m : TABLE)
    if (symbol == m.symbol) return &m;
  return nullptr;
}

}  // namespace

const std::vector<CubicMaterial>& cubicMaterials() { return TABLE; }

const CubicMaterial* findCubicMaterial(const std::string& phaseName) {
  const std::string key = normalise(phaseName);
  if (key.empty()) return nullptr;
  for (const CubicMaterial& m : TABLE)
    if (key == normalise(m.name) || key == normalise(m.symbol)) return &m;
  for (const Alias& a : ALIASES)
    if (key == a.normalised) return bySymbol(a.symbol);
  return nullptr;
}

}  // namespace hrstrain
