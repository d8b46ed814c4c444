#pragma once
// The results of a scan: every per-point value, in one type that every writer reads.
//
// A ScanResults holds a block of consecutive points of a scan grid in the grid's row-major
// numbering (common/scan_grid.h): the whole scan for the programs that write at the end, one
// block at a time for a run that writes as it goes. Arrays are indexed by the point's local
// index (point - firstPoint()); at(row, column) finds it.
//
// Frames and units: the sample frame of geometry/roi_geometry.h; strains dimensionless with
// tensor (not engineering) shears; rotations in radians about the sample axes; stress in Pa;
// ROI shifts in pixels of the image frame (shiftCol right positive, shiftRow down positive).

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "common/scan_grid.h"

namespace hrstrain {

// How a point ended. Every value but Measured leaves the point's maps NaN.
enum class PointStatus : uint8_t {
  Pending = 0,          // not computed (yet): a block not reached, a column range not scanned
  Measured,             // every ROI measured, the least-squares fit solved
  PatternUnavailable,   // the source has no usable pattern for the point
  RoiUnmeasured,        // at least one ROI could not be measured (no peak, no convergence)
  NotIndexed,           // the indexing has no orientation for the point
  NoReference,          // the point belongs to no grain with a reference
  Failed,               // anything else (named on standard error)
  // Points measured against a remapped reference pattern (lattice turned by degrees against the
  // reference, scan/large_rotation.h):
  BeyondCaptureRange,   // too few ROIs showed a correlation peak, or kept their source on the
                        // screen, after the remapping: the rotation is beyond what can be measured
  RemapNotConverged,    // the residual rotation did not settle, or F had no proper rotation
  // Every ROI measured, but the fit leaves ROI shift residuals far beyond the measurement's
  // error (scan/large_rotation.h fitResidualPixels): no deformation gradient explains the shifts,
  // so the measurement failed (a pattern moved on the screen, a wrong reference).
  FitRejected
};
constexpr int POINT_STATUS_COUNT = 10;

// The limit of the precision flag (map "precise"): a point whose every strain component has a
// standard deviation at most this (dimensionless) counts as precise. 1e-4 is the strain
// resolution HR-EBSD is usually quoted for.
constexpr double PRECISE_STRAIN_LIMIT = 1e-4;
// Stable lower-case words for each status ("pending", "measured", ...), for files and messages.
const char* pointStatusName(PointStatus status);

// One point's values, by reference into a ScanResults.
struct PointValues;

class ScanResults {
 public:
  ScanResults() = default;
  // Room for `count` points starting at grid point firstPoint (count < 0: up to the end of the
  // grid), every value NaN, every status Pending, every id -1.
  ScanResults(const ScanGrid& grid, int roiCount, int64_t firstPoint = 0, int64_t count = -1);

  const ScanGrid& grid() const { return grid_; }
  int roiCount() const { return roiCount_; }
  int64_t firstPoint() const { return firstPoint_; }
  int64_t size() const { return static_cast<int64_t>(status.size()); }

  // Local index of grid point (row, column), or -1 when this block does not hold it.
  int64_t localIndex(int row, int column) const;
  int64_t localIndex(int64_t point) const;

  // Marks local point i as not measured for `why`: every value NaN, status set.
  void markFailed(int64_t i, PointStatus why);

  // Every per-point value of local point i as a sequence of valuesPerPoint() doubles (status and
  // ids as exact whole numbers), for moving points between processes; unpackPoint is its inverse.
  int valuesPerPoint() const { return 9 + 6 + 3 + 1 + 2 * roiCount_ + 3 + 9 + 6 + 3 + 3 + 15; }
  void packPoint(int64_t i, double* out) const;
  void unpackPoint(int64_t i, const double* in);

  // --- Per-point arrays, one column (or entry) per local point. ---
  // beta_ab = d u_a / d x_b in row 3a + b (a, b = x, y, z), sample frame, dimensionless; beta_zz
  // is the one the traction-free condition fixes.
  Eigen::Matrix<double, 9, Eigen::Dynamic> displacementGradient;
  // e_xx e_yy e_zz e_yz e_xz e_xy, sample frame, tensor shears. The small strain (symmetric
  // part of beta), except in a run with finite-deformation values (hrstrain-map), where this is
  // the Biot strain V - I of the left stretch of F = V R (solver/finite_deformation.h).
  Eigen::Matrix<double, 6, Eigen::Dynamic> strain;
  // phi_x phi_y phi_z, radians about the sample axes. The small-rotation values, except in a
  // run with finite-deformation values (hrstrain-map), where this is the rotation vector (axis
  // times angle) of the rotation R of F = V R.
  Eigen::Matrix<double, 3, Eigen::Dynamic> rotation;
  // Coefficient of determination of the point's least-squares fit.
  Eigen::VectorXd fitQuality;
  // Rows 2 roi and 2 roi + 1: ROI roi's shiftCol and shiftRow, pixels, image frame.
  Eigen::MatrixXd roiShifts;
  std::vector<PointStatus> status;
  std::vector<int32_t> grainId;       // -1: none
  std::vector<int32_t> referenceId;   // grid point of the point's reference pattern; -1: none
  // The phase number the indexing gives the point (its file's numbering; 0: none). Set from the
  // run's indexing on every process, like the grain values below, so never packed.
  std::vector<int32_t> phase;
  // sigma_xx sigma_yy sigma_zz sigma_yz sigma_xz sigma_xy, Pa, sample frame: the point's own
  // rotated stiffness applied to its strain (elasticity/stiffness.h, stressFromStrain).
  Eigen::Matrix<double, 6, Eigen::Dynamic> stress;
  // From the indexing, not from the patterns (NaN outside grains): the misorientation of the
  // point to its grain's reference and its kernel average misorientation (mean misorientation
  // to its 4-neighbours of the same grain), radians, cubic symmetry taken into account.
  Eigen::VectorXd referenceMisorientation;
  Eigen::VectorXd kam;
  // Depth of the point in its grain (grains/grains.h GrainMap::depth): 0 on the grain's edge,
  // where the pattern may hold a neighbouring grain's bands too (the flag of grain-boundary
  // points); NaN outside grains.
  Eigen::VectorXd grainDepth;
  // The pattern centre the point was measured with (hrstrain-map; NaN otherwise): x y z in the
  // program's convention (common/pattern_centre.h: x = PCx / W, y = PCy / H, z = DD / H). A
  // point seen from another source point than its reference's is compared with the reference as
  // seen from this centre. Set by the run for every point, measured or not; not in packPoint
  // (the run that writes the results sets it for every block).
  Eigen::Matrix<double, 3, Eigen::Dynamic> patternCentre;
  // --- Finite-deformation companions, filled only by a run with finite-deformation values
  // (NaN otherwise). ---
  // F (row 3a + b = F_ab), sample frame, dimensionless, traction-free scale: the deformation of
  // the point's lattice relative to its reference, F = I + beta for a point measured without
  // remapping.
  Eigen::Matrix<double, 9, Eigen::Dynamic> deformationGradient;
  // The small-strain formulas applied to the same point: e_xx .. e_xy (tensor shears) and
  // phi_x phi_y phi_z (radians), sample frame. For a point measured without remapping these are
  // exactly what strain and rotation hold in a run without finite-deformation values.
  Eigen::Matrix<double, 6, Eigen::Dynamic> smallStrain;
  Eigen::Matrix<double, 3, Eigen::Dynamic> smallRotation;
  // The lattice orientation the point was measured to have: the reference's indexed orientation
  // turned by the measured rotation, R g_ref, as Bunge Euler angles phi1 Phi phi2 (radians,
  // crystal -> sample; grains/cubic_symmetry.h bungeEulerAngles). NaN where the reference's
  // orientation is unknown (a reference pattern file).
  Eigen::Matrix<double, 3, Eigen::Dynamic> orientation;
  // --- Precision (solver/precision.h): the standard deviation of each value above that the
  // noise of the point's own pattern gives it; NaN where not measured and for points measured
  // against a remapped reference. ---
  // Of strain (6, order and units of strain), rotation (3, rad) and stress (6, Pa), sample frame.
  Eigen::Matrix<double, 6, Eigen::Dynamic> strainSd;
  Eigen::Matrix<double, 3, Eigen::Dynamic> rotationSd;
  Eigen::Matrix<double, 6, Eigen::Dynamic> stressSd;
  // NaN for every precision value of local point i.
  void clearPrecision(int64_t i);

 private:
  ScanGrid grid_;
  int roiCount_ = 0;
  int64_t firstPoint_ = 0;
};

}  // namespace hrstrain
