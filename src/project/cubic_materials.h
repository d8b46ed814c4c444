#pragma once
// Room-temperature elastic constants of common cubic materials, looked up by phase name.

#include <string>
#include <vector>

namespace hrstrain {

struct CubicMaterial {
  const char* name;      // the name the project file writes: "Silicon", "Nickel", ...
  const char* symbol;    // "Si", "Ni", ...
  double c11Gpa;         // single-crystal stiffness constants, GPa, crystal frame
  double c12Gpa;
  double c44Gpa;
  const char* source;    // where the numbers come from
  // Crystal structure for the Burgers vector of the GND density: "fcc", "bcc" or "diamond"
  // (zinc blende counts as diamond: the same lattice and the same a/2 <110> Burgers vectors).
  const char* structure;
  double latticeConstantNm;    // cubic lattice parameter a at room temperature, nm
  const char* latticeSource;   // where a comes from
};

// Every entry of the table.
const std::vector<CubicMaterial>& cubicMaterials();

// The entry whose name, symbol or common alternative name matches phaseName, ignoring case and
// any character that is not a letter or digit ("Nickel", "ni", "Iron bcc", "Fe-BCC", "alpha-Fe",
// "Ferrite", "Silicon", "aluminum"). No fuzzy matching: a face-centred iron ("Iron fcc") or any
// unknown name gives nullptr, and the caller asks the user for the constants.
const CubicMaterial* findCubicMaterial(const std::string& phaseName);

}  // namespace hrstrain
