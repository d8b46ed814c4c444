#pragma once
// The scan of a resolved run and the files it writes.

#include <string>

#include "map/resolve.h"
#include "results/scan_results.h"

namespace hrstrain {

struct MapRunOptions {
  int threads = 0;      // worker threads; 0 = one per processor
  bool resume = false;  // continue from the results file of an interrupted run
};

// Exit statuses of hrstrain-map.
constexpr int MAP_EXIT_OK = 0;
constexpr int MAP_EXIT_REFUSED = 1;
constexpr int MAP_EXIT_PARTIAL = 2;

// Writes results.csv: a header "row,col,e_xx,e_yy,e_zz,e_yz,e_xz,e_xy,phi_x,phi_y,phi_z,fit_r2"
// (the first ten maps of results/map_table.h after the point's row and column) and one line per
// point of results in row-major order, values with 9 significant digits, "nan" where a point has
// none. Written under a temporary name and renamed when complete. False with a message naming
// the file when it cannot be written.
bool writeResultsCsv(const ScanResults& results, const std::string& path, std::string* message);

// Scans the run and writes its outputs; returns the exit status (messages on standard error).
int runResolvedScan(const ResolvedRun& run, const MapRunOptions& options);

}  // namespace hrstrain
