#pragma once
// The HDF5 results file (results.h5 in the output directory): every per-point value of a run in
// one self-describing file, written block by block so that an interrupted run can be continued.
//
// Layout (N = rows * columns grid points, row-major: point = row * columns + column; R ROIs):
//   /                     attributes file_kind = "hrstrain results", layout_version = 3,
//                         program_version
//   /project_text         scalar string dataset: the project file the run was started from
//   /scan                 group; attributes rows, columns, step_x, step_y (micrometres),
//                         roi_count, point_numbering
//   /results              group; attributes points_written (int64: points 0 .. points_written-1
//                         are complete; written last after each block) and complete (1 after
//                         the run's end, 0 while it runs or when it was interrupted)
//   /results/displacement_gradient  (N, 3, 3) float64  beta[a][b] = d u_a / d x_b, sample frame
//   /results/strain       (N, 6) float64  e_xx e_yy e_zz e_yz e_xz e_xy, tensor shears, sample
//                         (hrstrain-map: Biot strain V - I of F = V R)
//   /results/rotation     (N, 3) float64  phi_x phi_y phi_z, rad, about the sample axes
//                         (hrstrain-map: rotation vector of R)
//   /results/stress       (N, 6) float64  s_xx .. s_xy, Pa, sample frame
//   /results/fit_r2       (N) float64     coefficient of determination of the point's fit
//   /results/roi_shifts   (N, R, 2) float64  per ROI (shift_col, shift_row), pixels, image frame
//   /results/status       (N) uint8       PointStatus code; attribute status_names[code]
//   /results/grain_id     (N) int32       -1: none
//   /results/reference_id (N) int32       grid point of the reference pattern; -1: none
//   /results/deformation_gradient (N, 3, 3) float64  F[a][b], sample frame, traction-free scale
//   /results/strain_small (N, 6) float64  small-strain e of the same point (hrstrain-map)
//   /results/rotation_small (N, 3) float64  small rotations of the same point, rad (hrstrain-map)
//   /results/orientation  (N, 3) float64  measured orientation R g_ref, Bunge phi1 Phi phi2, rad
//   /results/grain_depth  (N) float64     points to the grain's edge (0: grain boundary)
//   /results/pattern_centre (N, 3) float64  pc_x pc_y pc_z the point was measured with, the program's
//                         convention (x = PCx / W, y = PCy / H, z = DD / H; hrstrain-map)
//   /analysis/...         written by finish() when GND output is asked for: lattice_curvature
//                         (N, 6), nye_tensor (N, 3, 3), nye_xx_minus_yy (N), gnd_density (N)
// Every dataset carries the attributes unit, frame, components and description. Points not
// complete hold NaN (float), 0 = "pending" (status) or -1 (ids).
//
// Storage: every dataset is allocated in full and filled when the file is created, so a run
// that starts cannot run out of disk space later, and writing a block changes raw data only;
// the one metadata change per block is the points_written attribute, written after the block's
// data has been flushed. A crash therefore loses at most the block being written.

#include <cstdint>
#include <memory>
#include <string>

#include "common/scan_grid.h"
#include "output/results_writer.h"
#include "results/scan_results.h"

namespace hrstrain {

// File name of the results file inside the output directory.
extern const char* const RESULTS_FILE_NAME;  // "results.h5"

// What a results file says about itself.
struct ResultsFileInfo {
  ScanGrid grid;
  int roiCount = 0;
  int64_t pointsWritten = 0;  // complete leading points
  bool complete = false;      // the run that wrote it reached its end
  std::string projectText;
  std::string programVersion;
};

// Reads the description of a results file. Throws std::runtime_error naming the file when it
// cannot be read or is not a results file.
ResultsFileInfo readResultsFileInfo(const std::string& path);

// Reads points [first, first + count) (count < 0: up to points_written) of a results file.
ScanResults readResultsFile(const std::string& path, int64_t first = 0, int64_t count = -1);

// Why a results file cannot be continued by a run of `context`: empty when it can, otherwise
// what differs first (the first differing line of the project text, the grid, the ROI count or
// the program version).
std::string resultsFileMismatch(const ResultsFileInfo& info, const WriterContext& context);

}  // namespace hrstrain
