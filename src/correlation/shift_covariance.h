#pragma once
// The shape of the ROI shifts' error covariance from the reference pattern's own information.
//
// A ROI's shift estimate moves with the noise n of the pattern as t_l = H_l^-1 sum_x w_l(x)
// g(x) n(x) to first order (a weighted least-squares registration: g the image gradient, w_l the
// ROI's weight window, H_l = sum_x w_l g g^T its Fisher information up to the noise variance).
// ROIs overlap, so two ROIs that share pixels share noise: cov(t_l, t_m) = sigma^2 H_l^-1 C_lm
// H_m^-1 with C_lm = sum_x w_l w_m g g^T over their common pixels. The noise level sigma^2 (and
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
// entries; empty: 1 everywhere). Blocks of a ROI without texture (H_l singular) are NaN.
Eigen::MatrixXd roiShiftCovarianceShape(const cv::Mat& image, const RoiSet& rois,
                                        const std::vector<double>& window);

}  // namespace hrstrain
