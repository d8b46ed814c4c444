#include "scan/run_summary.h"

#include <numeric>

namespace hrstrain {

void RunSummary::add(const ScanReport& part) {
  scan.completedPoints += part.completedPoints;
  scan.failedPoints += part.failedPoints;
  scan.unmeasurableRois += part.unmeasurableRois;
  scan.remappedPoints += part.remappedPoints;
  for (int k = 0; k < ROI_OUTCOME_COUNT; ++k) scan.roiOutcomes[k] += part.roiOutcomes[k];
}

void RunSummary::countStatuses(const ScanResults& results) {
  for (const PointStatus status : results.status) ++pointsByStatus[static_cast<int>(status)];
}

int RunSummary::exitStatus() const {
  return scan.failedPoints > 0 || unwrittenOutputs > 0 ? EXIT_RUN_PARTIAL : EXIT_RUN_OK;
}

std::string RunSummary::brief() const {
  const int64_t points = std::accumulate(pointsByStatus.begin(), pointsByStatus.end(), int64_t{0});
  std::string text = std::to_string(points) + " points";
  const char* separator = ": ";
  for (int k = 0; k < POINT_STATUS_COUNT; ++k) {
    if (pointsByStatus[k] == 0) continue;
    text += separator + std::to_string(pointsByStatus[k]) + " " +
            pointStatusName(static_cast<PointStatus>(k));
    separator = ", ";
  }
  const int64_t rois = std::accumulate(scan.roiOutcomes.begin(), scan.roiOutcomes.end(),
                                       int64_t{0});
  if (rois > 0)
    text += "; " + std::to_string(rois) + " ROI measurements: " +
            describeRoiOutcomes(scan.roiOutcomes);
  return text;
}

}  // namespace hrstrain
