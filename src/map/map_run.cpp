// The scan of a resolved run: the prepared run of the scan stage (one reference per grain or
// one reference file, one stiffness per grain or orientation, one detector geometry per pattern
// centre), scanned block by block into the project's outputs.
#include "map/map_run.h"

#include <omp.h>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <memory>

#include "common/console.h"
#include "common/progress.h"
#include "correlation/preprocess.h"
#include "io/image_file.h"
#include "elasticity/stiffness.h"
#include "map/point_groups.h"
#include "output/results_writer.h"
#include "scan/prepared_run.h"
#include "scan/scan_loop.h"

#ifndef HRSTRAIN_VERSION
#define HRSTRAIN_VERSION "unknown"
#endif

namespace hrstrain {
namespace {

constexpr const char* PROGRAM = "hrstrain-map";
constexpr double PI = 3.14159265358979323846;

int refuse(const std::string& message) {
  std::cerr << PROGRAM << ": " << message << "\n";
  return MAP_EXIT_REFUSED;
}

void warn(const std::string& message) {
  std::cerr << PROGRAM << ": warning: " << message << "\n";
}

// The prepared run of the scan stage for r, and the status of every point that is not measured
// (Pending for those that are).
bool prepareMapRun(const ResolvedRun& r, int32_t tiltDegrees, PreparedRun& run,
                   std::vector<PointStatus>* skipped, std::string* message) {
  const ShiftEstimator estimator =
      r.estimator == EstimatorMethod::Refine ? ShiftEstimator::Refined : ShiftEstimator::Centroid;
  run.source = r.source.get();
  run.grid = r.grid;
  run.roiCorners = r.rois;
  run.pixelSize = 1.0f;  // the pattern centre is in fractions: lengths in pattern pixels
  run.sampleTilt = tiltDegrees;
  run.estimator = estimator;

  const size_t n = static_cast<size_t>(r.grid.pointCount());
  const PointGroups groups = groupPoints(r);
  skipped->assign(n, PointStatus::Pending);

  // Geometries: one per distinct pattern centre.
  RunValues values;
  values.patternWidth = r.patternWidth;
  values.patternHeight = r.patternHeight;
  values.pixelSize = 1.0f;
  values.sampleTilt = tiltDegrees;
  values.pcConvention = 2;  // the program's own convention
  values.roiCorners = r.rois;
  for (const PatternCentre& pc : groups.patternCentres) {
    values.pcX = pc.x;
    values.pcY = pc.y;
    values.pcZ = pc.z;
    auto geometry = std::make_unique<PreparedGeometry>();
    geometry->roiGeometry = buildRoiGeometry(values, r.rois);
    geometry->designMatrix = buildDesignMatrix(geometry->roiGeometry);
    geometry->solver = std::make_unique<const DeformationSolver>(geometry->designMatrix);
    run.geometries.push_back(std::move(geometry));
  }
  run.plan.geometryOfPoint = groups.patternCentreOfPoint;

  const float c11 = static_cast<float>(r.c11), c12 = static_cast<float>(r.c12),
              c44 = static_cast<float>(r.c44);
  cv::Mat raw;
  std::string reason;
  if (!r.hasGrains) {
    // One reference file; one stiffness per orientation.
    if (!readPatternFile(r.referencePattern, raw, &reason)) {
      *message = "reference pattern '" + r.referencePattern + "' " + reason;
      return false;
    }
    auto reference = std::make_unique<PreparedReference>();
    if (!prepareReference(raw, r.rois, estimator, *reference, &reason)) {
      *message = "reference pattern '" + r.referencePattern + "' " + reason;
      return false;
    }
    run.references.push_back(std::move(reference));
    for (const auto& e : groups.orientations)
      run.sampleStiffness.push_back(rotatedStiffness(e[0], e[1], e[2], c11, c12, c44));
    run.plan.stiffnessOfPoint = groups.orientationOfPoint;
    run.plan.referenceOfPoint.assign(n, 0);
  } else {
    // One reference and one stiffness (of the reference's orientation) per grain.
    std::vector<int32_t> referenceOfGrain(r.grains.grains.size(), -1);
    for (size_t g = 0; g < r.grains.grains.size(); ++g) {
      const Grain& grain = r.grains.grains[g];
      if (grain.referencePoint < 0) continue;
      const int row = r.grid.rowOf(grain.referencePoint);
      const int column = r.grid.columnOf(grain.referencePoint);
      std::string label;
      r.source->describePattern(row, column, label);
      if (!r.source->readPattern(row, column, raw, &reason)) {
        *message = "the reference of grain " + std::to_string(g) + ", " + label + " " + reason;
        return false;
      }
      auto reference = std::make_unique<PreparedReference>();
      reference->gridPoint = grain.referencePoint;
      if (!prepareReference(raw, r.rois, estimator, *reference, &reason)) {
        *message = "the reference of grain " + std::to_string(g) + ", " + label + " " + reason;
        return false;
      }
      referenceOfGrain[g] = static_cast<int32_t>(run.references.size());
      run.references.push_back(std::move(reference));
      run.sampleStiffness.push_back(rotatedStiffness(grain.referenceEuler(0),
                                                     grain.referenceEuler(1),
                                                     grain.referenceEuler(2), c11, c12, c44));
    }
    run.plan.referenceOfPoint.assign(n, -1);
    run.plan.stiffnessOfPoint.assign(n, 0);
    for (size_t p = 0; p < n; ++p) {
      const int32_t g = r.grains.grainId[p];
      if (g >= 0 && referenceOfGrain[static_cast<size_t>(g)] >= 0) {
        run.plan.referenceOfPoint[p] = referenceOfGrain[static_cast<size_t>(g)];
        run.plan.stiffnessOfPoint[p] = referenceOfGrain[static_cast<size_t>(g)];
      }
    }
  }
  // Points that are not measured, and why.
  for (size_t p = 0; p < n; ++p) {
    if (r.points[p].status != IndexingStatus::Indexed) {
      (*skipped)[p] = PointStatus::NotIndexed;
    } else if (r.hasGrains && run.plan.referenceOfPoint[p] < 0) {
      (*skipped)[p] = PointStatus::NoReference;
    }
    if ((*skipped)[p] != PointStatus::Pending) {
      run.plan.referenceOfPoint[p] = -1;  // the loop leaves the point as it is
      if (run.plan.geometryOfPoint[p] < 0) run.plan.geometryOfPoint[p] = 0;
      if (run.plan.stiffnessOfPoint[p] < 0) run.plan.stiffnessOfPoint[p] = 0;
    }
  }
  if (run.references.empty()) {
    *message = "no grain has a reference";
    return false;
  }
  return true;
}

}  // namespace

int runResolvedScan(const ResolvedRun& r, const MapRunOptions& options) {
  return runResolvedScan(r, options, nullptr);
}

int runResolvedScan(const ResolvedRun& r, const MapRunOptions& options, BlockExchange* exchange) {
  if (options.threads > 0) omp_set_num_threads(options.threads);
  // Shared runs: process 0 writes; the others measure their blocks and send them.
  const int rank = exchange ? exchange->rank() : 0;
  const int processes = exchange ? exchange->processCount() : 1;
  const bool writes = rank == 0;

  // The screen's elevation turns the detector frame against the sample by 90 - tilt + elevation
  // degrees; the geometry takes that angle as 90 - (sample tilt - elevation), in whole degrees.
  const double tilt = (r.sampleTilt - r.detectorTilt) * 180.0 / PI;
  const int32_t wholeTilt = static_cast<int32_t>(std::lround(tilt));
  if (std::abs(tilt - wholeTilt) > 1e-6)
    warn("the detector geometry takes whole degrees: sample tilt minus detector tilt " +
         std::to_string(tilt) + " is used as " + std::to_string(wholeTilt));

  std::error_code ec;
  if (writes) std::filesystem::create_directories(r.outputDirectory, ec);
  int64_t refused = ec ? 1 : 0;
  if (exchange) exchange->broadcast(&refused);
  if (ec)
    return refuse("cannot create the output directory '" + r.outputDirectory +
                  "': " + ec.message());
  if (refused) return MAP_EXIT_REFUSED;

  PreparedRun run;
  std::vector<PointStatus> skipped;
  std::string message;
  if (!prepareMapRun(r, wholeTilt, run, &skipped, &message)) return refuse(message);

  WriterContext context;
  context.grid = r.grid;
  context.roiCount = static_cast<int>(r.rois.rows());
  context.projectText = r.project.text;
  context.programVersion = std::string(PROGRAM) + " " + HRSTRAIN_VERSION;
  context.outputDirectory = r.outputDirectory;
  context.resume = options.resume;
  context.gnd = r.gnd;
  std::unique_ptr<ResultsOutputs> outputs;
  int64_t start = 0;
  std::string refusal;
  if (writes) {
    try {
      outputs = std::make_unique<ResultsOutputs>(r.project.output.formats);
      start = outputs->begin(context);
    } catch (const std::exception& e) {
      refusal = e.what();
      start = -1;
    }
  }
  if (exchange) exchange->broadcast(&start);
  if (!refusal.empty()) return refuse(refusal);
  if (start < 0) return MAP_EXIT_REFUSED;
  if (options.resume && writes)
    std::cerr << PROGRAM << ": resuming at point " << start << " of " << r.grid.pointCount()
              << "\n";

  const int64_t total = r.grid.pointCount();
  ProgressDisplay progress(PROGRAM, total - start);
  ScanOptions scanOptions;
  scanOptions.progressCounter = writes ? &progress.counter() : nullptr;
  scanOptions.progressLines = false;
  // The shared stages' per-ROI lines would bury the progress display: off for this process.
  setConsoleOutput(false);
  if (writes) progress.start();
  ScanReport report;
  int64_t blockNumber = 0;
  bool writing = true;  // false after an output failed: the blocks still arrive, unwritten
  int status = MAP_EXIT_OK;
  const int64_t rowsPerBlock =
      std::max<int64_t>(1, r.project.output.blockPoints / std::max<int64_t>(1, r.grid.columns));
  for (int64_t first = start; first < total;) {
    // Blocks end at row ends, so that every block after the first holds whole rows.
    const int64_t rowEnd = (first / r.grid.columns + rowsPerBlock) * r.grid.columns;
    const int64_t count = std::min(total, rowEnd) - first;
    ScanResults block(r.grid, context.roiCount, first, count);
    for (int64_t i = 0; i < count; ++i) {
      const size_t p = static_cast<size_t>(first + i);
      if (skipped[p] != PointStatus::Pending) block.markFailed(i, skipped[p]);
      if (r.hasGrains) block.grainId[static_cast<size_t>(i)] = r.grains.grainId[p];
    }
    const int owner = static_cast<int>(blockNumber++ % processes);
    if (owner != rank && !writes) {
      first += count;
      continue;
    }
    if (owner == rank) {
      const ScanReport part = runScan(run, block, scanOptions);
      report.failedPoints += part.failedPoints;
      report.unmeasurableRois += part.unmeasurableRois;
      for (int64_t i = 0; i < count; ++i) {
        if (block.status[static_cast<size_t>(i)] != PointStatus::Measured &&
            block.status[static_cast<size_t>(i)] != PointStatus::RoiUnmeasured)
          continue;
        const PointPlan plan = run.plan.at(first + i);
        block.stress.col(i) = stressFromStrain(run.sampleStiffness[static_cast<size_t>(
                                                   plan.stiffness)],
                                               block.strain.col(i));
      }
      if (!writes) {
        exchange->send(block);
        first += count;
        continue;
      }
    } else {
      exchange->receive(owner, block);
      progress.counter().fetch_add(count, std::memory_order_relaxed);
    }
    if (writing) {
      try {
        outputs->writeBlock(block);
      } catch (const std::exception& e) {
        std::cerr << PROGRAM << ": " << e.what() << "\n";
        status = MAP_EXIT_PARTIAL;
        writing = false;
        if (!exchange) break;
      }
    }
    first += count;
  }
  if (writes) progress.finish();
  if (writing && writes) {
    try {
      outputs->finish();
    } catch (const std::exception& e) {
      std::cerr << PROGRAM << ": " << e.what() << "\n";
      status = MAP_EXIT_PARTIAL;
    }
  }
  if (exchange) {
    exchange->sum(&report.failedPoints);
    exchange->sum(&report.unmeasurableRois);
    int64_t failedOutputs = status != MAP_EXIT_OK ? 1 : 0;
    exchange->sum(&failedOutputs);
    if (failedOutputs > 0) status = MAP_EXIT_PARTIAL;
    if (!writes) return status != MAP_EXIT_OK || report.failedPoints > 0 ? MAP_EXIT_PARTIAL
                                                                          : MAP_EXIT_OK;
  }
  if (report.unmeasurableRois > 0)
    std::cerr << PROGRAM << ": " << report.unmeasurableRois
              << " ROI measurement(s) found no correlation peak or no converged registration; "
                 "their points are nan\n";
  if (report.failedPoints > 0) {
    std::cerr << PROGRAM << ": " << report.failedPoints << " of " << total
              << " scan point(s) failed (named above); their values are nan\n";
    status = MAP_EXIT_PARTIAL;
  }
  return status;
}

}  // namespace hrstrain
