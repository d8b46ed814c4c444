#pragma once
// The one table that describes every map a run produces: its key, title, unit, frame, the file
// name of its gnuplot script, and how to read its value from a ScanResults. Every writer (gnuplot
// scripts, CSV, HDF5, PNG), the comparison tool and the tests take names from here.

#include <cstdint>
#include <vector>

#include "results/scan_results.h"

namespace hrstrain {

// What a map is, for the writers that present groups differently (titles, palettes).
enum class MapGroup { Strain, Rotation, FitQuality, Stress, Precision, Other };

struct MapDescriptor {
  const char* key;          // column / dataset name: "e_xx", "phi_z", "fit_r2", ...
  const char* title;        // map title as plotted: "e_{xx}", "phi_x", ...
  const char* unit;         // "" (dimensionless), "rad", "Pa", ...
  const char* frame;        // "sample", "crystal", "" (not a tensor component)
  const char* scriptFile;   // gnuplot script name after the output prefix, or nullptr when the
                            // map has no script
  MapGroup group;
  bool signedQuantity;      // true: diverging colour map centred on 0
  double (*value)(const ScanResults& results, int64_t localIndex);
};

// Every map, in output order. The first ten are the scripts of hrstrain (six strains, three
// rotations, fit quality) in the order they are written; the six stresses follow, then the
// three maps the indexing gives (misorientation to the grain's reference, KAM, depth in the
// grain), the small-strain
// companions e_small_* and phi_small_* of a run with finite-deformation values and the measured
// lattice orientation orientation_phi1, orientation_Phi, orientation_phi2, then the precision:
// sd_e_*, sd_phi_*, sd_s_* (standard deviations, units of their components) and the flag
// precise.
const std::vector<MapDescriptor>& mapTable();

// The entry with this key, or nullptr.
const MapDescriptor* findMap(const char* key);

}  // namespace hrstrain
