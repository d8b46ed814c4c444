// The scan of a resolved run.
//
// Until the scan stage takes a pattern source, per-point orientations and pattern centres and
// grain references, this file maps the runs that the existing single-reference stages can
// compute exactly: an image folder with one reference pattern file, one orientation, one pattern
// centre and a whole-degree sample tilt (every converted positional config is such a run). Any
// other run is refused by name, before anything is computed.
#include <omp.h>

#include <cmath>
#include <filesystem>
#include <iostream>

#include "app/driver.h"
#include "correlation/preprocess.h"
#include "map/map_run.h"
#include "output/map_scripts.h"
#include "output/results_writer.h"

#ifndef HRSTRAIN_VERSION
#define HRSTRAIN_VERSION "unknown"
#endif

namespace hrstrain {
namespace {

constexpr const char* PROGRAM = "hrstrain-map: ";

int refuse(const std::string& message) {
  std::cerr << PROGRAM << message << "\n";
  return MAP_EXIT_REFUSED;
}

// Why the existing stages cannot compute this run exactly, or "".
std::string unsupported(const ResolvedRun& run) {
  if (run.formatName != "image-folder")
    return "patterns of format \"" + run.formatName + "\"";
  if (run.referencePattern.empty()) return "references chosen per grain ([scan] "
                                           "reference_pattern is not set)";
  const PointIndexing* first = nullptr;
  for (const PointIndexing& p : run.points) {
    if (p.status != IndexingStatus::Indexed) return "points without an orientation";
    if (!first) first = &p;
    if (p.phi1 != first->phi1 || p.Phi != first->Phi || p.phi2 != first->phi2)
      return "an orientation per point";
    if (p.patternCentre.x != first->patternCentre.x ||
        p.patternCentre.y != first->patternCentre.y ||
        p.patternCentre.z != first->patternCentre.z)
      return "a pattern centre per point";
  }
  const double tilt = run.sampleTilt * 180.0 / 3.14159265358979323846;
  if (std::abs(tilt - std::round(tilt)) > 1e-9) return "a sample tilt that is not whole degrees";
  if (run.detectorTilt != 0) return "a detector tilt other than 0";
  return "";
}

}  // namespace

int runResolvedScan(const ResolvedRun& resolved, const MapRunOptions& options) {
  if (options.resume)
    return refuse("--resume: this build maps a scan in one piece and cannot continue an "
                  "interrupted run");
  const std::string why = unsupported(resolved);
  if (!why.empty())
    return refuse("this build of hrstrain-map maps only image folders with one reference "
                  "pattern, one orientation and one pattern centre; this project needs " + why);
  if (options.threads > 0) omp_set_num_threads(options.threads);

  const ProjectScan& scan = resolved.project.scan;
  std::error_code ec;
  std::filesystem::create_directories(resolved.outputDirectory, ec);
  if (ec)
    return refuse("cannot create the output directory '" + resolved.outputDirectory +
                  "': " + ec.message());

  // The run in the values of the existing stages: pattern centre in convention 2 (the
  // program's own), lengths in pattern pixels.
  PreparedRun run;
  RunConfig& c = run.config;
  const PointIndexing& point = resolved.points.front();
  c.referencePatternPath = resolved.referencePattern;
  c.patternDirectory = projectPath(resolved.project, scan.patterns);
  if (!c.patternDirectory.empty() && c.patternDirectory.back() != '/') c.patternDirectory += '/';
  c.outputDirectory = resolved.outputDirectory + "/";
  c.patternPrefix = scan.filePrefix;
  c.indexSeparator = scan.indexSeparator;
  c.patternExtension = scan.fileExtension;
  c.sampleTilt =
      static_cast<int32_t>(std::lround(resolved.sampleTilt * 180.0 / 3.14159265358979323846));
  c.patternWidth = resolved.patternWidth;
  c.patternHeight = resolved.patternHeight;
  c.pixelSize = 1.0f;
  c.pcX = point.patternCentre.x;
  c.pcY = point.patternCentre.y;
  c.pcZ = point.patternCentre.z;
  c.pcConvention = 2;
  c.roiCount = static_cast<int32_t>(resolved.rois.rows());
  c.scanRows = resolved.grid.rows;
  c.scanColumns = resolved.grid.columns;
  c.stepSize = static_cast<int32_t>(std::lround(resolved.grid.stepX * 1000.0));
  c.phi1 = point.phi1;
  c.Phi = point.Phi;
  c.phi2 = point.phi2;
  c.crystalSystem = "cubic";
  c.c11 = static_cast<float>(resolved.c11);
  c.c12 = static_cast<float>(resolved.c12);
  c.c44 = static_cast<float>(resolved.c44);
  run.roiCorners = resolved.rois;

  std::string message;
  if (!checkOutputWritable(c.outputDirectory, &message)) return refuse(message);
  run.pointCount = c.scanRows * c.scanColumns;
  // The physically rotated stiffness T C T^T (not hrstrain's T C T^-1): e_zz of the
  // traction-free surface and the stress follow the crystal as it is turned.
  const Matrix6d stiffness = rotatedStiffness(c.phi1, c.Phi, c.phi2, c.c11, c.c12, c.c44);
  run.sampleStiffness = stiffness;
  run.roiGeometry = buildRoiGeometry(c, run.roiCorners);
  run.designMatrix = buildDesignMatrix(run.roiGeometry);
  run.solver = std::make_unique<const DeformationSolver>(run.designMatrix);
  run.referenceSpectra = ReferenceSpectra(c.roiCount);
  run.strainMap.resize(6, run.pointCount);
  run.rotationMap.resize(3, run.pointCount);
  run.fitQualityMap.resize(c.scanRows, c.scanColumns);
  if (!prepareReference(c.referencePatternPath, run.referenceImage, run.referenceBackground,
                        &message))
    return refuse("reference pattern '" + c.referencePatternPath + "' " + message);
  if (run.referenceImage.cols != resolved.patternWidth ||
      run.referenceImage.rows != resolved.patternHeight)
    return refuse("reference pattern '" + c.referencePatternPath + "' is " +
                  std::to_string(run.referenceImage.cols) + " x " +
                  std::to_string(run.referenceImage.rows) + " px; the patterns are " +
                  std::to_string(resolved.patternWidth) + " x " +
                  std::to_string(resolved.patternHeight));
  run.scanOptions = ScanOptions();
  if (resolved.estimator == EstimatorMethod::Refine) {
    run.scanOptions.estimator = ShiftEstimator::Refined;
    run.registration = std::make_unique<const RoiRegistration>(run.referenceImage, run.roiCorners);
    run.scanOptions.registration = run.registration.get();
  }
  run.scanOptions.progressPrefix = PROGRAM;

  // The writers: created (and the output checked) before the scan, so that a file that cannot
  // be written refuses the run instead of failing after hours.
  WriterContext context;
  context.grid = resolved.grid;
  context.roiCount = c.roiCount;
  context.projectText = resolved.project.text;
  context.programVersion = std::string("hrstrain-map ") + HRSTRAIN_VERSION;
  context.outputDirectory = resolved.outputDirectory;
  std::unique_ptr<ResultsOutputs> outputs;
  try {
    outputs = std::make_unique<ResultsOutputs>(resolved.project.output.formats);
    outputs->begin(context);
  } catch (const std::exception& e) {
    return refuse(e.what());
  }

  const ScanReport report = scanPreparedRun(run);

  ScanResults results(resolved.grid, c.roiCount);
  for (int64_t i = 0; i < results.size(); ++i) {
    const int row = resolved.grid.rowOf(i), column = resolved.grid.columnOf(i);
    if (!std::isfinite(run.fitQualityMap(row, column))) {
      results.markFailed(i, PointStatus::Failed);
      continue;
    }
    results.strain.col(i) = run.strainMap.col(i);
    results.rotation.col(i) = run.rotationMap.col(i);
    results.fitQuality(i) = run.fitQualityMap(row, column);
    results.stress.col(i) = stressFromStrain(stiffness, run.strainMap.col(i));
    results.status[static_cast<size_t>(i)] = PointStatus::Measured;
  }
  int status = MAP_EXIT_OK;
  try {
    outputs->writeBlock(results);
    outputs->finish();
  } catch (const std::exception& e) {
    std::cerr << PROGRAM << e.what() << "\n";
    status = MAP_EXIT_PARTIAL;
  }
  if (report.unmeasurableRois > 0)
    std::cerr << PROGRAM << report.unmeasurableRois
              << " ROI measurement(s) found no correlation peak or no converged registration; "
                 "their points are nan in the maps\n";
  if (report.failedPoints > 0) {
    std::cerr << PROGRAM << report.failedPoints << " of " << run.pointCount
              << " scan point(s) failed (named above); their values are nan\n";
    status = MAP_EXIT_PARTIAL;
  }
  return status;
}

}  // namespace hrstrain
