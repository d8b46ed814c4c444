#pragma once
// The scan of a resolved run and the files it writes.

#include <string>

#include "map/resolve.h"

namespace hrstrain {

struct MapRunOptions {
  int threads = 0;      // worker threads; 0 = one per processor
  bool resume = false;  // continue from the results file of an interrupted run
};

// Exit statuses of hrstrain-map.
constexpr int MAP_EXIT_OK = 0;
constexpr int MAP_EXIT_REFUSED = 1;
constexpr int MAP_EXIT_PARTIAL = 2;

// Scans the run and writes its outputs; returns the exit status (messages on standard error).
int runResolvedScan(const ResolvedRun& run, const MapRunOptions& options);

}  // namespace hrstrain
