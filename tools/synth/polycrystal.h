#pragma once
// Synthetic polycrystals: Voronoi grains of random orientation, each under its own distortion,
// written the way an EDAX acquisition leaves a scan: the patterns in a UP2 file and the
// orientations in an .ang file, with the truth beside them.
//
// Frames. Grid: row-major points, column index along map x, row index along map y
// (common/scan_grid.h). Orientations are crystal -> sample rotations from Bunge Euler angles in
// radians; the .ang file carries them unchanged, so the program's sample frame is the .ang's
// map frame (no vendor frame rotation is applied, on writing or reading). beta is the
// displacement gradient in the sample frame (beta_ab = d u_a / d x_b), dimensionless, as in
// synth/kikuchi.h. Pattern centres are in the internal convention of common/pattern_centre.h.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "common/pattern_centre.h"
#include "elasticity/stiffness.h"
#include "synth/kikuchi.h"

namespace hrstrain::synth {

// Decimals of the Euler angles (radians) in the .ang file. The generator rounds each grain's
// angles to this before rendering, so the file states the rendered orientation exactly.
constexpr int ANG_EULER_DECIMALS = 5;

struct PolycrystalSettings {
  int rows = 24;
  int columns = 24;
  int grains = 6;           // Voronoi seeds; a seed whose cell holds no grid point gives no grain
  uint64_t seed = 1;        // seeds, orientations and distortions
  // Per grain, beta = amplitude ((1 - gradient) B_uniform + gradient t(p) B_gradient) before
  // the traction-free beta_zz, where each B = (1 - rotationFraction) E + rotationFraction W has
  // entries of magnitude <= 1 (E symmetric with entries in [-1, 1], W the antisymmetric tensor of
  // a rotation vector in the unit ball, both drawn per grain) and t(p) in [-1, 1] runs linearly
  // across the grain along a random direction of the map plane.
  double amplitude = 1e-3;         // at most 2e-3
  double gradient = 0.0;           // 0..1: share of the amplitude that varies across the grain
  double rotationFraction = 0.5;   // 0..1
  // Degrees: each point's lattice is turned from its grain's orientation about a random axis
  // (uniform on the sphere) by an angle uniform in [0, rotationSpread] (sample frame), drawn
  // per point; 0 (default): every point of a grain has the grain's orientation. The .ang then
  // carries each point's own orientation, and beta_zz is traction free in it.
  double rotationSpread = 0.0;
  // Cubic stiffness, Pa, for the traction-free beta_zz (sigma_zz = 0) in each grain's frame.
  float c11 = 165.64e9f;
  float c12 = 63.94e9f;
  float c44 = 79.51e9f;
};

struct Polycrystal {
  int rows = 0;
  int columns = 0;
  std::vector<Eigen::Vector2d> seeds;    // per grain: (row, column) of the Voronoi seed, steps
  std::vector<Eigen::Vector3d> euler;    // per grain: phi1, Phi, phi2, radians (rounded to
                                         // ANG_EULER_DECIMALS), crystal -> sample
  std::vector<Eigen::Matrix3d> orientation;  // per grain: orientationMatrix(euler)
  std::vector<int64_t> grainSize;        // per grain: points
  std::vector<int32_t> grainOf;          // per point (row-major): nearest seed (ties: lower id)
  std::vector<double> boundaryDistance;  // per point: distance to its cell's Voronoi boundary,
                                         // steps (the half gap to the nearest other cell)
  std::vector<Eigen::Matrix3d> beta;     // per point: absolute distortion, sample frame
  // Per point: the undistorted orientation of the point's lattice (crystal -> sample) and its
  // Bunge angles (radians, rounded to ANG_EULER_DECIMALS): the grain's, or with a rotation
  // spread the grain's turned by the point's own rotation. The pattern shows (I + beta) g.
  std::vector<Eigen::Vector3d> pointEuler;
  std::vector<Eigen::Matrix3d> pointOrientation;
};

// Draws the seeds (uniform over the map rectangle), the orientations (uniform random rotations)
// and the per-grain distortions of settings. The same settings gives the same polycrystal.
Polycrystal makePolycrystal(const PolycrystalSettings& settings);

// Image quality written to the .ang for a point at distance d (steps) from its grain boundary:
// lower next to a boundary, where real patterns overlap, as a real map shows.
double imageQualityAt(double boundaryDistance);

// What the .ang header states beyond the grid and the orientations.
struct AngDescription {
  PatternCentre patternCentre;        // internal convention; written as EDAX x*, y*, z* for a
                                      // square detector (x* = x, y* = 1 - y, z* = z)
  double workingDistanceMm = 15.0;
  std::string materialName = "Silicon";
  std::string formula = "Si";
  double latticeAngstrom = 5.431;     // cubic a = b = c
  std::vector<Eigen::Vector3i> hklFamilies;  // listed as # hklFamilies lines
  double stepX = 0.5;                 // micrometres
  double stepY = 0.5;
  std::string sampleId;
};

// The complete .ang text: EDAX header (square grid, one cubic phase, Symmetry 43) and one line
// per point, row-major: phi1 PHI phi2 (radians, the point's undistorted orientation) x y
// (micrometres) IQ CI phase detector-signal fit, in the column widths of the vendor's files.
std::string formatAng(const Polycrystal& crystal, const AngDescription& description);

// The 42-byte header of a version 3 UP2 file, little-endian, packed: u32 version 3, u32 width,
// u32 height, u32 offset 42, u8 extra patterns 0, u32 columns, u32 rows, u8 hexagonal 0,
// f64 x step, f64 y step (micrometres).
std::string up2Header(int width, int height, int columns, int rows, double stepX, double stepY);

// Appends one 16-bit pattern (CV_16U) to a UP2 stream: row-major, each value little-endian.
void appendUp2Pattern(std::ostream& out, const cv::Mat& counts);

// The unique families {hkl} (h >= k >= l >= 0) of reflections, in order of h^2 + k^2 + l^2, at
// most `limit` of them, for the .ang header.
std::vector<Eigen::Vector3i> reflectionFamilies(const std::vector<Reflection>& reflections,
                                                int limit);

// hrstrain-synth polycrystal [options]: argv[0] is the word "polycrystal". Returns the exit
// status (0 done, 1 failed while writing, 2 bad usage) after writing its messages.
int runPolycrystalCommand(int argc, char** argv);

}  // namespace hrstrain::synth
