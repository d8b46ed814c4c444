#pragma once
// The program driver: one run of the whole stage sequence in the working directory.

#include "scan/scan_loop.h"

namespace hrstrain {

// Exit statuses of a run.
constexpr int EXIT_RUN_OK = 0;        // every point measured and every script written (also the
                                      // missing-"config" stop, which callers rely on)
constexpr int EXIT_RUN_REFUSED = 1;   // configuration, reference or output location unusable;
                                      // nothing was computed or written
constexpr int EXIT_RUN_PARTIAL = 2;   // the run finished, but some points failed (NaN in the
                                      // maps) or some script files could not be written

struct DriverOptions {
  ShiftEstimator estimator = ShiftEstimator::Centroid;
};

// Reads "config" from the working directory, computes the per-run quantities, prepares the
// reference, runs the scan and writes the ten map scripts. Returns the exit status.
int runDriver(const DriverOptions& options = DriverOptions());

// main() of hrstrain and hrstrain-refine: runDriver, with a last-resort report on standard error
// (and EXIT_RUN_REFUSED) for an exception that escapes it, such as running out of memory.
int runMain(const DriverOptions& options);

}  // namespace hrstrain
