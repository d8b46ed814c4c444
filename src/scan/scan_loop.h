#pragma once
// The parallel loop over every point of the scan.

#include <array>
#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

#include "common/run_config.h"
#include "correlation/correlation.h"
#include "correlation/registration.h"
#include "elasticity/stiffness.h"
#include "geometry/roi_geometry.h"
#include "solver/solver.h"

namespace hrstrain {

// Everything the loop reads and writes, by reference to the driver's objects (nothing is
// copied), plus the shared progress counter. The per-run quantities are read by every thread in
// place; ReferenceSpectra is written by one thread before the first barrier; each point writes
// only its own cells of the three maps.
struct ScanContext {
  const std::string& patternDirectory;
  const std::string& patternPrefix;
  const std::string& indexSeparator;
  const std::string& patternExtension;
  const int32_t& sampleTilt;            // degrees
  const int32_t& roiSize;               // always ROI_SIZE
  const int32_t& roiCount;              // N
  const int32_t& scanRows;
  const int32_t& scanColumns;
  const float& pixelSize;               // unit of every detector length
  const RoiCorners& roiCorners;         // image frame, pixels
  const int32_t& pointCount;            // scanRows * scanColumns
  const Matrix6d& sampleStiffness;      // Pa, sample frame
  const RoiGeometry& roiGeometry;       // sample directions and direction Jacobians
  const DesignMatrix& designMatrix;     // 2N x 8
  const DeformationSolver& solver;      // decomposition of designMatrix, made once per run
  ReferenceSpectra& referenceSpectra;
  StrainMap& strainMap;                 // 6 x pointCount
  RotationMap& rotationMap;             // 3 x pointCount
  FitQualityMap& fitQualityMap;         // scanRows x scanColumns
  const cv::Mat& referenceImage;        // flattened reference, CV_32F
  const cv::Mat& referenceBackground;   // divisor of every scan pattern, CV_32F
  int32_t progressCount = 0;            // finished points, incremented atomically
};

// How one ROI's shift is measured: the plain centroid of the squared correlation, or the
// centroid's integer peak refined by least-squares registration (hrstrain-refine).
enum class ShiftEstimator { Centroid, Refined };

struct ScanOptions {
  ShiftEstimator estimator = ShiftEstimator::Centroid;
  // The reference templates of the registration, built once per run from referenceImage and
  // RoiCorners; required when estimator is Refined (without it every Refined shift is NaN).
  const RoiRegistration* registration = nullptr;
  // Columns [firstColumn, endColumn) are processed; endColumn < 0 means scanColumns. The whole
  // scan is the default; a distributed run gives each process one block.
  int firstColumn = 0;
  int endColumn = -1;
  // Progress line: progressPrefix + "Completed " + count + "/" + total + "\n", where total is
  // progressTotal when it is 0 or more and pointCount otherwise. The defaults give hrstrain's
  // line; a distributed run names its process and counts its own block's points.
  std::string progressPrefix;
  int64_t progressTotal = -1;
};

// What went wrong during a scan, for the driver's closing summary and exit status.
struct ScanReport {
  int64_t failedPoints = 0;       // patterns that could not be used (their cells are NaN)
  int64_t unmeasurableRois = 0;   // ROI measurements with no correlation peak (NaN shift)
  // ROI measurements by how they ended, indexed by RoiOutcome (see roiOutcomeName): with the
  // Refined estimator the registration's outcome; with Centroid NoCorrelationPeak or Converged
  // (a shift was measured). Every outcome but Converged is one of unmeasurableRois.
  std::array<int64_t, ROI_OUTCOME_COUNT> roiOutcomes{};
};

// One contiguous block of columns [first, first + count) for worker `index` of `workers`:
// q = columns / workers, r = columns % workers; the first r workers take q + 1 columns.
struct ColumnBlock {
  int first = 0;
  int count = 0;
};
ColumnBlock columnBlock(int columns, int workers, int index);

// patternDirectory + patternPrefix + rowIndex + indexSeparator + columnIndex + patternExtension.
std::string patternFileName(const ScanContext& context, int rowIndex, int columnIndex);

// Runs the scan on the OpenMP default team (the calling thread is thread 0) and returns when every
// point of the selected columns is done. Never throws: a point whose pattern cannot be used is
// reported on standard error, its nine map cells and fit cell are set to NaN, and it is counted.
ScanReport runScan(ScanContext& context, const ScanOptions& options = ScanOptions());

}  // namespace hrstrain
