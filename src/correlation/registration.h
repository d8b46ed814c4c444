#pragma once
// Sub-pixel ROI shift by least-squares image registration: the shift estimator of
// hrstrain-refine.
//
// The plain centroid of the squared cross-correlation recovers only part of a sub-pixel shift
// on real patterns: the correlation peak of a smoothed Kikuchi pattern is tens of pixels wide,
// the unwindowed ROIs add an overlap cusp at zero displacement, and the 31 x 31 window pulls
// the estimate towards the whole-pixel peak. Here the whole-pixel peak of the same
// cross-correlation only gives the starting point; the translation is then found by
// inverse-compositional Gauss-Newton on a zero-mean normalised sum of squared differences
// (ZNSSD), which is blind to a constant offset and to a positive scale of the pattern.
//
// Image model. Both patterns are represented by their cubic B-spline model
// S(g)(x, y) = sum over pixels of g(k, m) beta3(x - k) beta3(y - m) (image frame: x = column,
// y = row, pixels), the reference on the whole-pixel grid of its ROI (once per run), the scan
// pattern on the warped grid (every iteration) from the full pattern image, so that content
// enters and leaves at the ROI edges as it really does. Because the same operator is applied to
// both images, an exact translation of the pattern is an exact translation of its model up to
// the phase error of beta3 itself, about 1e-4 px at 0.1 cycles/px, where the bicubic Keys kernel
// (a = -0.5) has 6e-3 px; on translated silicon patterns that leaves 1e-5 px of error, against
// 1e-3 to 2e-3 px with Keys. No B-spline prefilter is needed: it would only undo the (1, 4, 1) / 6
// smoothing that both models share.
//
// Shape function. A strained or rotated crystal does not translate the pattern inside a 256 x 256
// ROI uniformly: the displacement gradient of the pattern is of the order of the lattice
// distortion (a rotation of 2e-3 turns the ROI content by 2e-3 rad, +-0.26 px at its edges). A
// translation fitted to such a ROI is not the displacement of the ROI centre, which is what the
// geometry needs: with the anisotropic band texture of real patterns the best-fitting
// translation is pulled towards the directions the bands happen to favour, an error that grows in
// proportion to the distortion. So the warp is affine about the ROI centre (pixel (128, 128) of
// the ROI), x' = x_c + (I + A)(x - x_c) + t, and the reported shift is t, the displacement of
// that centre. The iteration first converges a pure translation (a translated grid needs the
// same four weights for every pixel, so each step is one cheap separable filter), then takes the
// affine step from that last translation pass at no extra sampling cost, and finishes with
// affine steps, whose sampling needs per-pixel weights. On a flat screen a homogeneous
// distortion of the crystal maps the pattern by a homography, which an affine map only
// approximates across a ROI; an eight-parameter homography warp was measured and did better only
// where the background is flat: the scan pattern is divided by the background estimated from the
// reference, so the band contrast of a distorted pattern carries the fixed ratio of true to
// estimated background, which no warp follows, and the homography's two extra parameters (which
// correlate with the translation) carry more of that mismatch into the shift.

#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "common/run_config.h"
#include "correlation/correlation.h"

namespace hrstrain {

constexpr int REGISTRATION_MAX_ITERATIONS = 20;   // Gauss-Newton steps at most
constexpr double REGISTRATION_TOLERANCE = 1e-4;   // px: a smaller update ends the iteration
// px: an estimate farther than this from the whole-pixel start counts as divergence. Not a
// pixel or two: the whole-pixel peak of the plain correlation is not always near the truth. The
// unwindowed ROIs wrap around, and where a ROI holds a strong intensity slope (towards the screen
// edge) the jump at its border makes a ridge through zero displacement that outweighs the
// content's peak; on the silicon pattern the peak of such ROIs stays at 0 for true shifts of
// 20 px and more, while the registration from there converges to the truth (up to about 28 px
// away, in at most 18 steps).
constexpr double REGISTRATION_MAX_TRAVEL = 30.0;
constexpr double REGISTRATION_TAPER = 0.5;        // Tukey weight window: tapered fraction
// Smallest accepted ratio of the Hessian's eigenvalues: below it the ROI's texture fixes the
// shift along one direction only (a single straight band) and the other component is noise.
constexpr double REGISTRATION_MIN_CONDITION = 1e-8;
// px: the affine parameters are the displacements that A gives at this distance from the ROI
// centre (half the ROI), so all six parameters are in pixels and the tolerance applies to each.
constexpr double REGISTRATION_AFFINE_SCALE = 128.0;
// Largest accepted entry of the displacement gradient A: 0.1 moves the ROI corners by 18 px
// against a translation, far beyond any elastic distortion; a fit that goes there has lost the
// pattern.
constexpr double REGISTRATION_MAX_DISTORTION = 0.1;
// px: once a translation update is below this, the iteration switches to the affine warp.
constexpr double REGISTRATION_AFFINE_SWITCH = 0.02;

// Reference side of the registration of every ROI: made once per run from referenceImage and
// RoiCorners before the scan, read-only afterwards (all scan threads read it at once).
class RoiRegistration {
 public:
  // One ROI's template. Arrays are 256 x 256 row-major over the ROI grid (row r, column c =
  // image pixel (y + r, x + c) of the reference).
  struct Template {
    bool usable = false;            // false: outside the image, flat or one-directional texture
    int x = 0;                      // ROI corner, image frame (column, row), pixels
    int y = 0;
    std::vector<double> zeroMean;   // B-spline model F of the reference minus its weighted mean
                                    // (flattened intensity units)
    // w * dF/dx and w * dF/dy, intensity per pixel along image columns and rows. Single
    // precision: read in every iteration, and with 12 or more ROIs the templates do not stay in
    // cache, so halving their size cuts the iteration's memory traffic; the rounding (6e-8
    // relative, uncorrelated) moves the result by far less than 1e-6 px. The sums below are
    // taken over these rounded values, so that the update is consistent with them.
    std::vector<float> weightedGradX;
    std::vector<float> weightedGradY;
    double norm = 0;                // sqrt(sum w (F - mean)^2), intensity
    // The warp's parameters are (t_x, t_y, s a_xx, s a_xy, s a_yx, s a_yy) with
    // s = REGISTRATION_AFFINE_SCALE (all in px), their steepest-descent images dF/dx, dF/dy,
    // dF/dx u/s, dF/dx v/s, dF/dy u/s, dF/dy v/s, with (u, v) = (column, row) - 128, px from the
    // ROI centre. affineSum = sum w of each image, affineTemplate = sum w image (F - mean).
    Eigen::Matrix<double, 6, 1> affineSum = Eigen::Matrix<double, 6, 1>::Zero();
    Eigen::Matrix<double, 6, 1> affineTemplate = Eigen::Matrix<double, 6, 1>::Zero();
    // Gauss-Newton Hessian of the zero-mean normalised criterion, intensity^2 / px^2: the sum of
    // w J J^T over the steepest-descent images J less the parts that removing the mean and the
    // norm take out (see registration.cpp). Its translation block (the first 2 x 2) alone serves
    // the translation steps; the inverses in px^2 / intensity^2.
    Eigen::Matrix<double, 6, 6> affineHessian = Eigen::Matrix<double, 6, 6>::Zero();
    Eigen::Matrix2d inverseHessian = Eigen::Matrix2d::Zero();  // of the translation block
    // false (the ROI is registered by translation only) when the 6 x 6 Hessian is too poorly
    // conditioned: the texture does not fix all six parameters.
    bool affine = false;
    Eigen::Matrix<double, 6, 6> affineInverseHessian = Eigen::Matrix<double, 6, 6>::Zero();
  };

  // Builds every ROI's template. The 1-pixel neighbourhood the B-spline model and its
  // derivative need is read from the full reference image, so a ROI edge sees its real
  // neighbours; only at the image border is the image reflected (reflect-101, as the
  // preprocessing filters do). A ROI not inside the image, a non-float image, a flat ROI or a
  // singular Hessian leaves the template unusable (its shifts are NaN).
  RoiRegistration(const cv::Mat& referenceImage, const RoiCorners& corners);

  // Working storage of the template construction (patch, filtered rows, model and its
  // gradients: about 3 MB), kept by the caller so that repeated rebuilds allocate nothing.
  struct BuildScratch {
    std::vector<double> patch, smooth, slope, value, gradX, gradY;
  };
  // Rebuilds every template in place from another reference image (e.g. the reference remapped
  // for one scan point's lattice rotation): the same result as constructing anew, and once the
  // templates and scratch have their sizes (same ROI count), no allocation.
  void rebuild(const cv::Mat& referenceImage, const RoiCorners& corners, BuildScratch& scratch);
  // The same for ROI l alone; markUnusable(l) excludes ROI l until it is rebuilt (its shifts are
  // then NaN).
  void rebuildRoi(const cv::Mat& referenceImage, const RoiCorners& corners, int l,
                  BuildScratch& scratch);
  void markUnusable(int l);

  int count() const { return static_cast<int>(templates_.size()); }
  const Template& roi(int l) const { return templates_[static_cast<size_t>(l)]; }
  // Separable weight window: pixel (r, c) of a ROI weighs window()[r] * window()[c]; sum of the
  // 256 x 256 weights in windowSum().
  const std::vector<double>& window() const { return window_; }
  double windowSum() const { return windowSum_; }
  // (i - 128) / REGISTRATION_AFFINE_SCALE for i = 0 .. 255: a ROI pixel's column (row) offset
  // from the ROI centre in the affine parameters' units.
  const std::vector<double>& centred() const { return centred_; }

 private:
  std::vector<double> window_;
  std::vector<double> centred_;
  double windowSum_ = 0;
  std::vector<Template> templates_;
};

// Per-thread buffers of refineRoiShift, allocated once; the per-ROI path allocates nothing.
class RegistrationWorkspace {
 public:
  RegistrationWorkspace();
  std::vector<double> rowFiltered;  // (256 + 3) x 256: pattern rows after the horizontal pass
  int iterations = 0;               // Gauss-Newton steps of the last call (for diagnostics)
  int affineIterations = 0;         // of which with the affine warp
  // Displacement gradient A of the last successful call (dimensionless, image frame: row =
  // pattern axis x/y, column = ROI axis u/v); zero when the ROI was registered by translation.
  Eigen::Matrix2d distortion = Eigen::Matrix2d::Zero();
};

// Registers ROI l of patternImage (flattened, CV_32F) against the reference template, starting
// from the whole-pixel shift (startCol, startRow) (pixels, image frame: content moved startCol
// columns right and startRow rows down, e.g. from the cross-correlation peak). Returns the same
// quantity as measureRoiShift: shiftCol / shiftRow = displacement of the scan ROI's content
// relative to the reference ROI's content along image columns (right positive) and rows (down
// positive), in pixels, taken at the ROI centre (corner + 128). Stops when every parameter of an
// affine update is below REGISTRATION_TOLERANCE (translation-only templates: both components)
// or after REGISTRATION_MAX_ITERATIONS steps in all. Returns NaN for both components, without
// reading outside the image, when the template is unusable, the warped ROI with its
// interpolation margin (1 pixel before, 2 after, in both directions) leaves the image, the
// pattern ROI is flat, a value is not finite, the centre moves more than
// REGISTRATION_MAX_TRAVEL from the start, an entry of A exceeds REGISTRATION_MAX_DISTORTION, or
// no update has fallen below the tolerance after REGISTRATION_MAX_ITERATIONS steps. Prints
// nothing.
RoiShift refineRoiShift(const cv::Mat& patternImage, const RoiCorners& corners, int l,
                        const RoiRegistration& registration, int startCol, int startRow,
                        RegistrationWorkspace& workspace);

// The whole-pixel shift (image frame, pixels) that the correlation peak stands for: the
// content moved 128 - peak.col columns right and 128 - peak.row rows down.
inline int peakShiftCol(const PeakLocation& peak) { return ROI_HALF - peak.col; }
inline int peakShiftRow(const PeakLocation& peak) { return ROI_HALF - peak.row; }

// correlateRoi, then refineRoiShift from its peak (NaN when there is none), then the console
// line "shiftCol shiftRow\n" exactly as measureRoiShift prints it.
RoiShift measureRefinedRoiShift(const cv::Mat& patternImage, const RoiCorners& corners, int l,
                                const ReferenceSpectra& spectra,
                                CorrelationWorkspace& correlationWorkspace,
                                const RoiRegistration& registration,
                                RegistrationWorkspace& registrationWorkspace);

}  // namespace hrstrain
