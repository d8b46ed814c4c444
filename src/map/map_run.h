#pragma once
// The scan of a resolved run and the files it writes.

#include <string>

#include "map/resolve.h"
#include "scan/scan_loop.h"

namespace hrstrain {

struct MapRunOptions {
  int threads = 0;      // worker threads; 0 = one per processor
  bool resume = false;  // continue from the results file of an interrupted run
};

// Exit statuses of hrstrain-map.
constexpr int MAP_EXIT_OK = 0;
constexpr int MAP_EXIT_REFUSED = 1;
constexpr int MAP_EXIT_PARTIAL = 2;

// The scan loop's options of every hrstrain-map run (before its progress counter is attached):
// no per-point console lines. bench/map_floor times the per-point path with the same options.
ScanOptions mapScanOptions();

// Scans the run and writes its outputs; returns the exit status (messages on standard error).
int runResolvedScan(const ResolvedRun& run, const MapRunOptions& options);

}  // namespace hrstrain
