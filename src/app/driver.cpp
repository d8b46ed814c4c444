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

int runDriver(const DriverOptions& options) {
  // Defaults, then the configuration.
  RunConfig config;
  RoiCorners roiCorners;
  const int32_t roiSize = ROI_SIZE;
  if (!readConfig(config, roiCorners)) {
    writeConsole("Error in opening config file...(this may or may not be on purpose)");
    return EXIT_RUN_OK;
  }
  std::string message;
  if (!validateConfig(config, &message)) return refuse(message);

  const int32_t pointCount = config.scanRows * config.scanColumns;

  // Per-run quantities, computed once and only read during the scan.
  const Matrix6d sampleStiffness = buildSampleStiffness(config.phi1, config.Phi, config.phi2,
                                                        config.c11, config.c12, config.c44);
  const RoiGeometry roiGeometry = buildRoiGeometry(config, roiCorners);
  const DesignMatrix designMatrix = buildDesignMatrix(roiGeometry);
  const DeformationSolver solver(designMatrix);

  ReferenceSpectra referenceSpectra(config.roiCount);
  StrainMap strainMap(6, pointCount);
  RotationMap rotationMap(3, pointCount);
  FitQualityMap fitQualityMap(config.scanRows, config.scanColumns);

  // A scan can run for hours: find out now, not at the end, if its results cannot be written.
  if (!checkOutputWritable(config.outputDirectory, &message)) return refuse(message);

  cv::Mat referenceImage;
  cv::Mat referenceBackground;
  if (!prepareReference(config.referencePatternPath, referenceImage, referenceBackground,
                        &message))
    return refuse("reference pattern '" + config.referencePatternPath + "' " + message);
  if (!roisInsideImage(roiCorners, referenceImage.cols, referenceImage.rows,
                       config.referencePatternPath, &message))
    return refuse(message);

  ScanContext context{config.patternDirectory, config.patternPrefix, config.indexSeparator,
                      config.patternExtension, config.sampleTilt,    roiSize,
                      config.roiCount,         config.scanRows,      config.scanColumns,
                      config.pixelSize,        roiCorners,           pointCount,
                      sampleStiffness,         roiGeometry,          designMatrix,
                      solver,                  referenceSpectra,     strainMap,
                      rotationMap,             fitQualityMap,        referenceImage,
                      referenceBackground,     0};
  ScanOptions scanOptions;
  scanOptions.estimator = options.estimator;
  // The refined estimator's reference templates, like the reference spectra made once per run
  // and only read during the scan.
  std::unique_ptr<const RoiRegistration> registration;
  if (options.estimator == ShiftEstimator::Refined) {
    registration = std::make_unique<const RoiRegistration>(referenceImage, roiCorners);
    scanOptions.registration = registration.get();
  }
  const ScanReport report = runScan(context, scanOptions);

  const int unwritten = writeMapScripts(config, strainMap, rotationMap, fitQualityMap);

  if (report.unmeasurableRois > 0)
    writeError(std::string(PROGRAM) + std::to_string(report.unmeasurableRois) +
               (options.estimator == ShiftEstimator::Refined
                    ? " ROI measurement(s) found no correlation peak or no converged registration;"
                    : " ROI measurement(s) found no correlation peak;") +
               " their points are NaN in the maps\n");
  int status = EXIT_RUN_OK;
  if (report.failedPoints > 0) {
    writeError(std::string(PROGRAM) + std::to_string(report.failedPoints) + " of " +
               std::to_string(pointCount) +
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
