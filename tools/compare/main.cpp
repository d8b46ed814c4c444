// hrstrain-compare: accuracy of an hrstrain run against the truth of hrstrain-synth.
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "common/version.h"
#include "compare/compare.h"
#include "results/map_table.h"

namespace {

constexpr int EXIT_OUT_OF_BOUND = 1;
constexpr int EXIT_BAD_INPUT = 2;

const char* const HELP =
    "Usage: hrstrain-compare RUN_PREFIX TRUTH_CSV [--bound X] [--label NAME]\n"
    "Reads the ten map scripts of an hrstrain run (RUN_PREFIX is the run's output prefix, e.g.\n"
    "'./' or 'maps/': RUN_PREFIX + \"strain_tensor_e_{xx}.txt\" and so on) and the truth.csv of\n"
    "hrstrain-synth, and prints per strain and rotation component, and for the deviatoric\n"
    "strains e_xx - e_zz and e_yy - e_zz, the RMS, largest and mean error against the truth,\n"
    "the RMS of the truth, and the number of cells without a value; then the range of the fit\n"
    "quality (R^2).\n"
    "  --bound X     exit 1 when the RMS error of e_xx-e_zz, e_yy-e_zz, e_yz, e_xz, e_xy,\n"
    "                phi_x, phi_y or phi_z exceeds X, or any of them has a cell without value\n"
    "  --label NAME  title line of the table\n"
    "  --list-maps   print the file name of every map script a run writes, one per line, and exit\n"
    "  --version     the program's version\n"
    "Exit status: 0 within the bound (or no bound), 1 beyond it, 2 missing or malformed input.\n";

int usage(const std::string& message) {
  std::cerr << "hrstrain-compare: " << message << "\n";
  return EXIT_BAD_INPUT;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  std::string label;
  double bound = -1.0;
  bool hasBound = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << HELP;
      return 0;
    }
    if (arg == "--version") {
      std::cout << "hrstrain-compare " << HRSTRAIN_VERSION << "\n";
      return 0;
    }
    if (arg == "--list-maps") {
      for (const hrstrain::MapDescriptor& map : hrstrain::mapTable())
        if (map.scriptFile != nullptr) std::cout << map.scriptFile << "\n";
      return 0;
    }
    if (arg == "--bound" || arg == "--label") {
      if (i + 1 >= argc) return usage("option " + arg + ": needs a value");
      const std::string value = argv[++i];
      if (arg == "--label") {
        label = value;
        continue;
      }
      char* end = nullptr;
      bound = std::strtod(value.c_str(), &end);
      if (value.empty() || *end != '\0' || !std::isfinite(bound) || bound < 0.0)
        return usage("option --bound: '" + value + "' is not a non-negative number");
      hasBound = true;
      continue;
    }
    if (arg.size() > 1 && arg[0] == '-' && arg.rfind("--", 0) == 0)
      return usage("unknown option '" + arg + "' (see --help)");
    positional.push_back(arg);
  }
  if (positional.size() != 2)
    return usage("expected RUN_PREFIX and TRUTH_CSV (see --help)");

  hrstrain::compare::Comparison comparison;
  std::string reason;
  if (!hrstrain::compare::compareRun(positional[0], positional[1], &comparison, &reason))
    return usage(reason);
  std::cout << hrstrain::compare::formatComparison(comparison, label);
  if (hasBound) {
    std::string failures;
    if (!hrstrain::compare::withinBound(comparison, bound, &failures)) {
      std::cout << "BEYOND BOUND " << bound << ":\n" << failures;
      return EXIT_OUT_OF_BOUND;
    }
    std::cout << "within bound " << bound << "\n";
  }
  return 0;
}
