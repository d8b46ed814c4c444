#pragma once
// The program driver: one run of the whole stage sequence in the working directory.

#include <memory>
#include <string>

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

// The stages of a run, shared by hrstrain and hrstrain-mpi: prepareRun (configuration, per-run
// quantities, reference), scanPreparedRun (the scan loop over run.scanOptions' columns) and
// finishRun (scripts, closing summary, exit status). runDriver runs all three in one process.

enum class PrepareOutcome {
  Ready,     // everything is in place for the scan
  NoConfig,  // "config" could not be opened: stopWithoutConfig
  Refused    // configuration, reference or output location unusable: refuseRun(message)
};

// Everything one run owns, from the configuration to the result maps. The scan context refers to
// these members in place, so a PreparedRun is never copied or moved.
struct PreparedRun {
  PreparedRun() = default;
  PreparedRun(const PreparedRun&) = delete;
  PreparedRun& operator=(const PreparedRun&) = delete;

  RunConfig config;                    // after unit conversion: radians, Pa
  RoiCorners roiCorners;               // image frame, pixels
  int32_t roiSize = ROI_SIZE;          // pixels
  int32_t pointCount = 0;              // scanRows * scanColumns
  Matrix6d sampleStiffness;            // Pa, sample frame
  RoiGeometry roiGeometry;             // sample-frame directions and their Jacobians
  DesignMatrix designMatrix;           // 2N x 8, sample frame
  std::unique_ptr<const DeformationSolver> solver;  // decomposition of designMatrix
  ReferenceSpectra referenceSpectra{0};              // filled inside the scan loop
  StrainMap strainMap;                 // 6 x pointCount, sample frame, dimensionless
  RotationMap rotationMap;             // 3 x pointCount, sample frame, radians
  FitQualityMap fitQualityMap;         // scanRows x scanColumns, dimensionless
  cv::Mat referenceImage;              // flattened reference, image frame, CV_32F
  cv::Mat referenceBackground;         // divisor of every scan pattern, image frame, CV_32F
  std::unique_ptr<const RoiRegistration> registration;  // Refined estimator only
  // Estimator and registration are set by prepareRun; a caller may then narrow the columns or
  // change the progress lines before scanPreparedRun.
  ScanOptions scanOptions;
};

// Reads and checks "config", computes the per-run quantities, allocates the maps and prepares the
// reference. The primary process (the one that writes the scripts) also checks that the output
// location is writable and prints warnings; other processes stay silent. On Refused, *message
// holds the reason (no program prefix, no line end). Prints nothing else.
PrepareOutcome prepareRun(const DriverOptions& options, bool primary, PreparedRun& run,
                          std::string* message);

// runScan over the prepared run with run.scanOptions.
ScanReport scanPreparedRun(PreparedRun& run);

// Writes the ten scripts (starting gnuplot on each), prints the closing summary of report and
// returns the exit status.
int finishRun(const PreparedRun& run, const ScanReport& report);

// The console stop for a missing "config"; returns EXIT_RUN_OK.
int stopWithoutConfig();

// Prints "hrstrain: " + message on standard error; returns EXIT_RUN_REFUSED.
int refuseRun(const std::string& message);

// Reads "config" from the working directory, computes the per-run quantities, prepares the
// reference, runs the scan and writes the ten map scripts. Returns the exit status.
int runDriver(const DriverOptions& options = DriverOptions());

// main() of hrstrain and hrstrain-refine: runDriver, with a last-resort report on standard error
// (and EXIT_RUN_REFUSED) for an exception that escapes it, such as running out of memory.
int runMain(const DriverOptions& options);

}  // namespace hrstrain
