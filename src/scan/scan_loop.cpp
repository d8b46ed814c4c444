#include "scan/scan_loop.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>

#include <omp.h>

#include "common/console.h"
#include "correlation/preprocess.h"

namespace hrstrain {
namespace {

constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();

// A point whose pattern could not be used holds NaN in all ten of its cells, so that the maps
// show a hole instead of a value that was never measured.
void markPointFailed(ScanContext& context, int rowIndex, int columnIndex) {
  const Eigen::Index p = static_cast<Eigen::Index>(rowIndex) * context.scanColumns + columnIndex;
  context.strainMap.col(p).setConstant(NOT_A_NUMBER);
  context.rotationMap.col(p).setConstant(NOT_A_NUMBER);
  context.fitQualityMap(rowIndex, columnIndex) = NOT_A_NUMBER;
}

// "hrstrain: scan point (row R, column C): pattern 'PATH'", the start of every message about
// one point.
std::string pointLabel(int rowIndex, int columnIndex, const std::string& path) {
  return "hrstrain: scan point (row " + std::to_string(rowIndex) + ", column " +
         std::to_string(columnIndex) + "): pattern '" + path + "'";
}

// Per-thread state, made once by each thread and reused for all of its points.
struct ThreadState {
  cv::Mat patternImage;
  std::unique_ptr<CorrelationWorkspace> workspace;
  std::unique_ptr<RegistrationWorkspace> registrationWorkspace;  // Refined estimator only
  Eigen::VectorXd rhsVector;
  Eigen::VectorXd fittedVector;
  GradientVector gradientVector;
};

}  // namespace

ColumnBlock columnBlock(int columns, int workers, int index) {
  ColumnBlock block;
  if (columns <= 0 || workers <= 0) return block;
  const int q = columns / workers;
  const int r = columns % workers;
  if (index < r) {
    block.first = index * (q + 1);
    block.count = q + 1;
  } else {
    block.first = index * q + r;
    block.count = q;
  }
  return block;
}

namespace {

// Appends the decimal text of value (digits, a minus sign only when negative) to text.
void appendDecimal(std::string& text, int64_t value) {
  char digits[24];
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
  text.append(digits, end.ptr);
}

// patternFileName into name, reusing its storage: once name has grown to the longest file name
// of the scan, building it allocates nothing.
void buildPatternFileName(const ScanContext& context, int rowIndex, int columnIndex,
                          std::string& name) {
  name.assign(context.patternDirectory);
  name += context.patternPrefix;
  appendDecimal(name, rowIndex);
  name += context.indexSeparator;
  appendDecimal(name, columnIndex);
  name += context.patternExtension;
}

}  // namespace

std::string patternFileName(const ScanContext& context, int rowIndex, int columnIndex) {
  std::string name;
  buildPatternFileName(context, rowIndex, columnIndex, name);
  return name;
}

ScanReport runScan(ScanContext& context, const ScanOptions& options) {
  const int roiCount = context.roiCount;
  const int firstColumn = std::max(0, options.firstColumn);
  const int endColumn = options.endColumn < 0 ? context.scanColumns
                                              : std::min(options.endColumn, context.scanColumns);
  const int selectedColumns = std::max(0, endColumn - firstColumn);

  int64_t failedPoints = 0;
  int64_t unmeasurableRois = 0;
  int64_t roiOutcomes[ROI_OUTCOME_COUNT] = {};
  bool referenceFailed = false;

#pragma omp parallel reduction(+ : failedPoints, unmeasurableRois, roiOutcomes[:ROI_OUTCOME_COUNT])
  {
    const int thread = omp_get_thread_num();
    const int threads = omp_get_num_threads();

    // Set-up. Nothing may throw out of the parallel region: a thread whose set-up fails still
    // takes part in both barriers and reports each of its points as failed.
    ThreadState state;
    std::string setupError;
    try {
      state.workspace = std::make_unique<CorrelationWorkspace>();
      if (options.estimator == ShiftEstimator::Refined) {
        if (!options.registration)
          throw std::invalid_argument("the refined estimator has no registration templates");
        state.registrationWorkspace = std::make_unique<RegistrationWorkspace>();
      }
      state.rhsVector.resize(2 * roiCount);
      state.fittedVector.resize(2 * roiCount);
    } catch (const std::exception& e) {
      setupError = std::string("thread set-up failed: ") + e.what();
    } catch (...) {
      setupError = "thread set-up failed";
    }

    // One thread transforms the reference ROIs for everybody; the others wait at the barrier
    // that ends the single block.
#pragma omp single
    {
      try {
        std::unique_ptr<CorrelationWorkspace> spare;
        CorrelationWorkspace* workspace = state.workspace.get();
        if (!workspace) {
          spare = std::make_unique<CorrelationWorkspace>();
          workspace = spare.get();
        }
        for (int l = 0; l < roiCount; ++l)
          computeReferenceSpectrum(context.referenceImage, context.roiCorners, l,
                                   context.referenceSpectra, *workspace);
      } catch (...) {
        referenceFailed = true;
      }
    }

    const ColumnBlock block = columnBlock(selectedColumns, threads, thread);
    // Per-point texts, reused: after the first points they have grown to their final size and
    // the per-point path no longer allocates for them.
    std::string reason;
    std::string path;
    std::string progressLine;
    const int64_t progressTotal =
        options.progressTotal >= 0 ? options.progressTotal : context.pointCount;
    for (int columnIndex = firstColumn + block.first;
         columnIndex < firstColumn + block.first + block.count; ++columnIndex) {
      for (int rowIndex = 0; rowIndex < context.scanRows; ++rowIndex) {
        bool ok = false;
        try {
          path.clear();
          buildPatternFileName(context, rowIndex, columnIndex, path);
          if (!setupError.empty()) {
            reason = setupError;
          } else if (referenceFailed) {
            reason = "reference spectra could not be computed";
          } else if (preparePattern(path, context.referenceBackground, state.patternImage,
                                    &reason)) {
            int64_t pointUnmeasurable = 0;
            // The refined estimator may register a band-passed copy (once per point).
            const cv::Mat& registered =
                options.estimator == ShiftEstimator::Refined
                    ? registrationImage(state.patternImage, *options.registration,
                                        *state.registrationWorkspace)
                    : state.patternImage;
            for (int l = 0; l < roiCount; ++l) {
              const RoiShift shift =
                  options.estimator == ShiftEstimator::Refined
                      ? measureRefinedRoiShift(state.patternImage, registered,
                                               context.roiCorners, l, context.referenceSpectra,
                                               *state.workspace, *options.registration,
                                               *state.registrationWorkspace)
                      : measureRoiShift(state.patternImage, context.roiCorners, l,
                                        context.referenceSpectra, *state.workspace);
              const bool unmeasured = std::isnan(shift.shiftCol) || std::isnan(shift.shiftRow);
              if (unmeasured) ++pointUnmeasurable;
              const RoiOutcome outcome =
                  options.estimator == ShiftEstimator::Refined
                      ? state.registrationWorkspace->summary.outcome
                      : (unmeasured ? RoiOutcome::NoCorrelationPeak : RoiOutcome::Converged);
              ++roiOutcomes[static_cast<int>(outcome)];
              mapRoiShift(l, shift.shiftCol, shift.shiftRow, context.roiGeometry,
                          context.pixelSize, context.sampleTilt, state.rhsVector);
            }
            // Rare, and it turns the whole point into NaN: say where it happened.
            if (pointUnmeasurable > 0) {
              unmeasurableRois += pointUnmeasurable;
              writeError(pointLabel(rowIndex, columnIndex, path) + ": " +
                         std::to_string(pointUnmeasurable) + " of " + std::to_string(roiCount) +
                         " ROIs could not be measured; the point is NaN\n");
            }
            const double rSquared = context.solver.solveDeformation(
                state.rhsVector, state.fittedVector, state.gradientVector);
            const int pointIndex = rowIndex * context.scanColumns + columnIndex;
            storeStrainAndRotation(state.gradientVector, context.sampleStiffness, pointIndex,
                                   context.strainMap, context.rotationMap);
            context.fitQualityMap(rowIndex, columnIndex) = rSquared;
            ok = true;
          }
        } catch (const std::exception& e) {
          reason = e.what();
        } catch (...) {
          reason = "unexpected failure";
        }
        if (!ok) {
          markPointFailed(context, rowIndex, columnIndex);
          ++failedPoints;
          try {
            writeError(pointLabel(rowIndex, columnIndex, path) + " " + reason +
                       "; its map cells are NaN\n");
          } catch (...) {
          }
        }

        int32_t count;
#pragma omp atomic capture
        count = ++context.progressCount;
        try {
          progressLine.assign(options.progressPrefix);
          progressLine += "Completed ";
          appendDecimal(progressLine, count);
          progressLine += '/';
          appendDecimal(progressLine, progressTotal);
          progressLine += '\n';
          writeConsole(progressLine.data(), progressLine.size());
        } catch (...) {
        }
      }
    }

#pragma omp barrier
    // The workspace releases its plans under the process-wide FFT lock in its destructor.
    try {
      state.workspace.reset();
    } catch (...) {
    }
  }

  ScanReport report;
  report.failedPoints = failedPoints;
  report.unmeasurableRois = unmeasurableRois;
  std::copy(roiOutcomes, roiOutcomes + ROI_OUTCOME_COUNT, report.roiOutcomes.begin());
  return report;
}

}  // namespace hrstrain
