#include "results/scan_results.h"

#include <algorithm>
#include <limits>

namespace hrstrain {

const char* pointStatusName(PointStatus status) {
  switch (status) {
    case PointStatus::Pending: return "pending";
    case PointStatus::Measured: return "measured";
    case PointStatus::PatternUnavailable: return "pattern unavailable";
    case PointStatus::RoiUnmeasured: return "ROI not measured";
    case PointStatus::NotIndexed: return "not indexed";
    case PointStatus::NoReference: return "no reference";
    case PointStatus::Failed: return "failed";
    case PointStatus::BeyondCaptureRange: return "beyond capture range";
    case PointStatus::RemapNotConverged: return "remap not converged";
    case PointStatus::FitRejected: return "fit rejected";
  }
  return "unknown";
}

ScanResults::ScanResults(const ScanGrid& grid, int roiCount, int64_t firstPoint, int64_t count)
    : grid_(grid), roiCount_(std::max(0, roiCount)), firstPoint_(std::max<int64_t>(0, firstPoint)) {
  const int64_t available = std::max<int64_t>(0, grid.pointCount() - firstPoint_);
  const int64_t n = count < 0 ? available : std::min(count, available);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  displacementGradient.setConstant(9, n, nan);
  strain.setConstant(6, n, nan);
  rotation.setConstant(3, n, nan);
  fitQuality.setConstant(n, nan);
  roiShifts.setConstant(2 * static_cast<Eigen::Index>(roiCount_), n, nan);
  status.assign(static_cast<size_t>(n), PointStatus::Pending);
  grainId.assign(static_cast<size_t>(n), -1);
  referenceId.assign(static_cast<size_t>(n), -1);
  phase.assign(static_cast<size_t>(n), 0);
  stress.setConstant(6, n, nan);
  referenceMisorientation.setConstant(n, nan);
  kam.setConstant(n, nan);
  grainDepth.setConstant(n, nan);
  patternCentre.setConstant(3, n, nan);
  deformationGradient.setConstant(9, n, nan);
  smallStrain.setConstant(6, n, nan);
  smallRotation.setConstant(3, n, nan);
  orientation.setConstant(3, n, nan);
  strainSd.setConstant(6, n, nan);
  rotationSd.setConstant(3, n, nan);
  stressSd.setConstant(6, n, nan);
}

void ScanResults::clearPrecision(int64_t i) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  strainSd.col(i).setConstant(nan);
  rotationSd.col(i).setConstant(nan);
  stressSd.col(i).setConstant(nan);
}

int64_t ScanResults::localIndex(int64_t point) const {
  const int64_t i = point - firstPoint_;
  return i >= 0 && i < size() ? i : -1;
}

int64_t ScanResults::localIndex(int row, int column) const {
  if (!grid_.contains(row, column)) return -1;
  return localIndex(grid_.pointIndex(row, column));
}

void ScanResults::markFailed(int64_t i, PointStatus why) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  displacementGradient.col(i).setConstant(nan);
  strain.col(i).setConstant(nan);
  rotation.col(i).setConstant(nan);
  fitQuality(i) = nan;
  stress.col(i).setConstant(nan);
  roiShifts.col(i).setConstant(nan);
  deformationGradient.col(i).setConstant(nan);
  smallStrain.col(i).setConstant(nan);
  smallRotation.col(i).setConstant(nan);
  orientation.col(i).setConstant(nan);
  clearPrecision(i);
  status[static_cast<size_t>(i)] = why;
}

void ScanResults::packPoint(int64_t i, double* out) const {
  for (int k = 0; k < 9; ++k) *out++ = displacementGradient(k, i);
  for (int k = 0; k < 6; ++k) *out++ = strain(k, i);
  for (int k = 0; k < 3; ++k) *out++ = rotation(k, i);
  *out++ = fitQuality(i);
  for (Eigen::Index k = 0; k < roiShifts.rows(); ++k) *out++ = roiShifts(k, i);
  const size_t p = static_cast<size_t>(i);
  *out++ = static_cast<double>(static_cast<int>(status[p]));
  *out++ = static_cast<double>(grainId[p]);
  *out++ = static_cast<double>(referenceId[p]);
  for (int k = 0; k < 9; ++k) *out++ = deformationGradient(k, i);
  for (int k = 0; k < 6; ++k) *out++ = smallStrain(k, i);
  for (int k = 0; k < 3; ++k) *out++ = smallRotation(k, i);
  for (int k = 0; k < 3; ++k) *out++ = orientation(k, i);
  for (int k = 0; k < 6; ++k) *out++ = strainSd(k, i);
  for (int k = 0; k < 3; ++k) *out++ = rotationSd(k, i);
  for (int k = 0; k < 6; ++k) *out++ = stressSd(k, i);
}

void ScanResults::unpackPoint(int64_t i, const double* in) {
  for (int k = 0; k < 9; ++k) displacementGradient(k, i) = *in++;
  for (int k = 0; k < 6; ++k) strain(k, i) = *in++;
  for (int k = 0; k < 3; ++k) rotation(k, i) = *in++;
  fitQuality(i) = *in++;
  for (Eigen::Index k = 0; k < roiShifts.rows(); ++k) roiShifts(k, i) = *in++;
  const size_t p = static_cast<size_t>(i);
  status[p] = static_cast<PointStatus>(static_cast<int>(*in++));
  grainId[p] = static_cast<int32_t>(*in++);
  referenceId[p] = static_cast<int32_t>(*in++);
  for (int k = 0; k < 9; ++k) deformationGradient(k, i) = *in++;
  for (int k = 0; k < 6; ++k) smallStrain(k, i) = *in++;
  for (int k = 0; k < 3; ++k) smallRotation(k, i) = *in++;
  for (int k = 0; k < 3; ++k) orientation(k, i) = *in++;
  for (int k = 0; k < 6; ++k) strainSd(k, i) = *in++;
  for (int k = 0; k < 3; ++k) rotationSd(k, i) = *in++;
  for (int k = 0; k < 6; ++k) stressSd(k, i) = *in++;
}

}  // namespace hrstrain
