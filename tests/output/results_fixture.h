#pragma once
// Synthetic results with values given by simple formulas of the point number, so that an
// independent reader (tests/output/check_results.py) can recompute every expected value.
// Keep the formulas here and in check_results.py identical, operation for operation.

#include <cstdint>

#include "results/scan_results.h"

namespace hrstrain::testing_support {

// Every NAN_EVERY-th point (point % NAN_EVERY == NAN_AT) failed: its maps NaN, status
// RoiUnmeasured.
constexpr int64_t NAN_EVERY = 7;
constexpr int64_t NAN_AT = 3;

inline void fillSyntheticBlock(ScanResults& block) {
  for (int64_t i = 0; i < block.size(); ++i) {
    const int64_t p = block.firstPoint() + i;
    const double q = static_cast<double>(p);
    for (int k = 0; k < 9; ++k) block.displacementGradient(k, i) = 1e-4 * (k + 1) + 1e-7 * q;
    for (int k = 0; k < 6; ++k) block.strain(k, i) = -2e-4 * (k + 1) + 3e-8 * q;
    for (int k = 0; k < 3; ++k) block.rotation(k, i) = 5e-4 * (k - 1) + 1e-6 * q / 3.0;
    for (int k = 0; k < 6; ++k) block.stress(k, i) = 1e8 * (k - 2) + 12345.678 * q;
    block.fitQuality(i) = 1.0 - 1.0 / (q + 10.0);
    for (int r = 0; r < block.roiShifts.rows(); ++r) block.roiShifts(r, i) = 0.25 * r - 0.01 * q;
    block.status[static_cast<size_t>(i)] = PointStatus::Measured;
    block.grainId[static_cast<size_t>(i)] = static_cast<int32_t>(p / 10);
    block.referenceId[static_cast<size_t>(i)] = static_cast<int32_t>((p / 10) * 10);
    block.phase[static_cast<size_t>(i)] = static_cast<int32_t>(1 + (p / 10) % 2);  // by grain
    // From the indexing: kept by a point whose measurement failed.
    block.referenceMisorientation(i) = 1e-3 * static_cast<double>(p % 10);
    block.kam(i) = 2e-4 + 1e-5 * q;
    block.grainDepth(i) = static_cast<double>(p % 4);
    // The geometry it was seen with: kept by a failed point too.
    block.patternCentre.col(i) << 0.5 + 1e-4 * q, 0.25 - 1e-4 * q, 0.625 + 1e-5 * q;
    // Standard deviations; odd points have a strain sd above the flag's 1e-4 limit.
    for (int k = 0; k < 6; ++k) block.strainSd(k, i) = 1e-5 * (k + 1) * (1 + p % 2) + 1e-9 * q;
    for (int k = 0; k < 3; ++k) block.rotationSd(k, i) = 2e-5 * (k + 1) + 1e-9 * q;
    for (int k = 0; k < 6; ++k) block.stressSd(k, i) = 1e6 * (k + 1) + 10.5 * q;
    if (p % NAN_EVERY == NAN_AT) block.markFailed(i, PointStatus::RoiUnmeasured);
  }
}

}  // namespace hrstrain::testing_support
