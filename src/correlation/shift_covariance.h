#pragma once
// The shape of the ROI shifts' error covariance from the reference pattern's own information.
//
// A ROI's warp parameters move with the noise n of the pattern as p_l = H_l^-1 sum_x w_l(x)
// J_l(x) n(x) to first order (a weighted least-squares registration: J_l the steepest-descent
// images, the image gradient g for a translation and g times the pixel's offset from the ROI
// centre for the affine terms; w_l the ROI's weight window; H_l = sum_x w_l J_l J_l^T its Fisher
// information up to the noise variance). ROIs overlap, so two ROIs that share pixels share
// noise: cov(p_l, p_m) = sigma^2 H_l^-1 C_lm H_m^-1 with C_lm = sum_x w_l w_m J_l J_m^T over
// their common pixels; the shifts are the translation parts. The noise level sigma^2 (and
// whatever the band-pass's correlation of neighbouring pixels' noise scales it by) is left out:
// the scan measures it at every point from the residual of the shift least squares
// (solver/precision.h).

#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "common/run_config.h"

namespace hrstrain {

// The 2N x 2N matrix of blocks H_l^-1 C_lm H_m^-1 (px^2 per unit of sigma^2, image frame: rows
// and columns 2 l, 2 l + 1 for ROI l's shiftCol, shiftRow) of the ROIs of rois over image (the
// image the ROIs are measured on, CV_32F; gradients by central differences, the image's outer
// pixels left out), each ROI pixel (r, c) weighted by window[r] * window[c] (window: rois.size
// entries; empty: 1 everywhere). ROI l with affine[l] true is registered with the affine warp
// about its centre (registration.h): its shift is then the translation of a six-parameter fit,
// whose marginal covariance (the 2 x 2 corner of the 6 x 6 sandwich) is larger than a
// translation's alone; affine shorter than the ROI count: translation for the rest. Blocks of a
// ROI without texture (information singular) are NaN.
Eigen::MatrixXd roiShiftCovarianceShape(const cv::Mat& image, const RoiSet& rois,
                                        const std::vector<double>& window,
                                        const std::vector<bool>& affine);

}  // namespace hrstrain
