#include "app/driver.h"

#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "app/config.h"
#include "common/console.h"
#include "correlation/preprocess.h"
#include "output/map_scripts.h"

namespace hrstrain {
namespace {

constexpr const char* PROGRAM = "hrstrain: ";

int refuse(const std::string& message) {
  writeError(PROGRAM + message + "\n");
  return EXIT_RUN_REFUSED;
}

// Every ROI must lie wholly inside the reference (and so inside every scan pattern, which must
// have the reference's size). Returns false with a message naming the first ROI that does not.
bool roisInsideImage(const RoiCorners& corners, int width, int height, const std::string& path,
                     std::string* message) {
  for (Eigen::Index i = 0; i < corners.rows(); ++i) {
    const int64_t x = corners(i, 0);
    const int64_t y = corners(i, 1);
    if (x < 0 || y < 0 || x + ROI_SIZE > width || y + ROI_SIZE > height) {
      *message = "ROI " + std::to_string(i) + " (corner x " + std::to_string(x) + ", y " +
                 std::to_string(y) + ") does not lie inside the reference pattern '" + path +
                 "' (" + std::to_string(width) + " x " + std::to_string(height) +
                 " pixels): a 256 x 256 ROI needs 0 <= x <= " + std::to_string(width - ROI_SIZE) +
                 " and 0 <= y <= " + std::to_string(height - ROI_SIZE);
      return false;
    }
  }
  return true;
}

}  // namespace

PrepareOutcome prepareRun(const DriverOptions& options, bool primary, PreparedRun& run,
                          std::string* message) {
  // Defaults, then the configuration.
  RunConfig& config = run.config;
  RoiCorners& roiCorners = run.roiCorners;
  if (!readConfig(config, roiCorners)) return PrepareOutcome::NoConfig;
  if (!validateConfig(config, message)) return PrepareOutcome::Refused;

  run.pointCount = config.scanRows * config.scanColumns;

  // Per-run quantities, computed once and only read during the scan.
  run.sampleStiffness = buildSampleStiffness(config.phi1, config.Phi, config.phi2, config.c11,
                                             config.c12, config.c44);
  run.roiGeometry = buildRoiGeometry(config, roiCorners);
  run.designMatrix = buildDesignMatrix(run.roiGeometry);
  run.solver = std::make_unique<const DeformationSolver>(run.designMatrix);

  run.referenceSpectra = ReferenceSpectra(config.roiCount);
  run.strainMap.resize(6, run.pointCount);
  run.rotationMap.resize(3, run.pointCount);
  run.fitQualityMap.resize(config.scanRows, config.scanColumns);

  // A scan can run for hours: find out now, not at the end, if its results cannot be written.
  if (primary && !checkOutputWritable(config.outputDirectory, message))
    return PrepareOutcome::Refused;

  int zeroBackgroundPixels = 0;
  if (!prepareReference(config.referencePatternPath, run.referenceImage,
                        run.referenceBackground, message, &zeroBackgroundPixels)) {
    *message = "reference pattern '" + config.referencePatternPath + "' " + *message;
    return PrepareOutcome::Refused;
  }
  // Where the reference is dark over a region as wide as the background filter, there is no
  // background to divide by; the flattened patterns are 0 there and ROIs inside it measure
  // nothing.
  if (primary && zeroBackgroundPixels > 0)
    writeError(std::string(PROGRAM) + "warning: reference pattern '" +
               config.referencePatternPath + "' has no background at " +
               std::to_string(zeroBackgroundPixels) +
               " pixel(s) (dark over a wide area); flattened patterns are 0 there\n");
  if (!roisInsideImage(roiCorners, run.referenceImage.cols, run.referenceImage.rows,
                       config.referencePatternPath, message))
    return PrepareOutcome::Refused;

  run.scanOptions = ScanOptions();
  run.scanOptions.estimator = options.estimator;
  // The refined estimator's reference templates, like the reference spectra made once per run
  // and only read during the scan.
  if (options.estimator == ShiftEstimator::Refined) {
    run.registration = std::make_unique<const RoiRegistration>(run.referenceImage, roiCorners);
    run.scanOptions.registration = run.registration.get();
  }
  return PrepareOutcome::Ready;
}

ScanReport scanPreparedRun(PreparedRun& run) {
  const RunConfig& config = run.config;
  ScanContext context{config.patternDirectory, config.patternPrefix, config.indexSeparator,
                      config.patternExtension, config.sampleTilt,    run.roiSize,
                      config.roiCount,         config.scanRows,      config.scanColumns,
                      config.pixelSize,        run.roiCorners,       run.pointCount,
                      run.sampleStiffness,     run.roiGeometry,      run.designMatrix,
                      *run.solver,             run.referenceSpectra, run.strainMap,
                      run.rotationMap,         run.fitQualityMap,    run.referenceImage,
                      run.referenceBackground, 0};
  return runScan(context, run.scanOptions);
}

int finishRun(const PreparedRun& run, const ScanReport& report) {
  const int unwritten =
      writeMapScripts(run.config, run.strainMap, run.rotationMap, run.fitQualityMap);

  if (report.unmeasurableRois > 0)
    writeError(std::string(PROGRAM) + std::to_string(report.unmeasurableRois) +
               (run.scanOptions.estimator == ShiftEstimator::Refined
                    ? " ROI measurement(s) found no correlation peak or no converged registration;"
                    : " ROI measurement(s) found no correlation peak;") +
               " their points are NaN in the maps\n");
  // hrstrain-refine: why, by outcome of the registration (after the line above, which is part
  // of the interface of both programs and stays as it is).
  if (report.unmeasurableRois > 0 && run.scanOptions.estimator == ShiftEstimator::Refined)
    writeError(std::string(PROGRAM) + "ROI outcomes: " + describeRoiOutcomes(report.roiOutcomes) +
               "\n");
  int status = EXIT_RUN_OK;
  if (report.failedPoints > 0) {
    writeError(std::string(PROGRAM) + std::to_string(report.failedPoints) + " of " +
               std::to_string(run.pointCount) +
               " scan point(s) failed (named above); their map cells are NaN\n");
    status = EXIT_RUN_PARTIAL;
  }
  if (unwritten > 0) {
    writeError(std::string(PROGRAM) + std::to_string(unwritten) +
               " of 10 map script(s) could not be written (named above)\n");
    status = EXIT_RUN_PARTIAL;
  }
  return status;
}

int stopWithoutConfig() {
  writeConsole("Error in opening config file...(this may or may not be on purpose)");
  return EXIT_RUN_OK;
}

int refuseRun(const std::string& message) { return refuse(message); }

int runDriver(const DriverOptions& options) {
  PreparedRun run;
  std::string message;
  switch (prepareRun(options, true, run, &message)) {
    case PrepareOutcome::NoConfig:
      return stopWithoutConfig();
    case PrepareOutcome::Refused:
      return refuse(message);
    case PrepareOutcome::Ready:
      break;
  }
  return finishRun(run, scanPreparedRun(run));
}

int runMain(const DriverOptions& options) {
  try {
    return runDriver(options);
  } catch (const std::bad_alloc&) {
    writeError("hrstrain: not enough memory for this run (scan or ROI count too large)\n");
  } catch (const std::exception& e) {
    writeError(std::string("hrstrain: ") + e.what() + "\n");
  }
  return EXIT_RUN_REFUSED;
}

}  // namespace hrstrain
