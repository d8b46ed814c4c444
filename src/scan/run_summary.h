#pragma once
// The outcome of a whole run as data: counts per point status and per ROI outcome, the outputs
// that could not be written, a brief report, and the exit status every program returns.

#include <array>
#include <cstdint>
#include <string>

#include "results/scan_results.h"
#include "scan/scan_loop.h"

namespace hrstrain {

// Exit statuses of every program (hrstrain, hrstrain-refine, hrstrain-mpi, hrstrain-map,
// hrstrain-map-mpi); the only place they are defined.
constexpr int EXIT_RUN_OK = 0;        // every point measured and every output written (also the
                                      // positional programs' missing-"config" stop)
constexpr int EXIT_RUN_REFUSED = 1;   // input, reference or output location unusable; nothing
                                      // was computed or written
constexpr int EXIT_RUN_PARTIAL = 2;   // the run finished, but some points failed (NaN in the
                                      // maps) or some outputs could not be written
constexpr int EXIT_RUN_INTERRUPTED = 3;  // stopped on request before the end (a caller's stop
                                         // flag); the outputs are resumable

struct RunSummary {
  // The scan loop's counts, summed over every block and process: points processed and failed,
  // ROI measurements without a shift, remapped points, ROI measurements by outcome.
  ScanReport scan;
  // Points by final status (indexed by PointStatus), over the points whose results were counted
  // (countStatuses).
  std::array<int64_t, POINT_STATUS_COUNT> pointsByStatus{};
  int64_t unwrittenOutputs = 0;  // output files or writes that failed

  // Adds a part of the scan (a block, or another process's share).
  void add(const ScanReport& part);
  // Adds the final status of every point results holds.
  void countStatuses(const ScanResults& results);

  // EXIT_RUN_PARTIAL when a point failed or an output could not be written, else EXIT_RUN_OK
  // (ROIs without a shift alone leave the status at 0: their points are counted as failed where
  // they matter).
  int exitStatus() const;

  // One line: the counted points by status and the ROI measurements by outcome, non-zero
  // counts only, in their enums' order: "25 points: 24 measured, 1 pattern unavailable; 100 ROI
  // measurements: 96 converged, 4 no correlation peak". No line end.
  std::string brief() const;
};

}  // namespace hrstrain
