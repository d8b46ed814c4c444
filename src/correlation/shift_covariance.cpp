#include "correlation/shift_covariance.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/LU>

namespace hrstrain {

Eigen::MatrixXd roiShiftCovarianceShape(const cv::Mat& image, const RoiSet& rois,
                                        const std::vector<double>& window) {
  const int count = static_cast<int>(rois.corners.rows());
  const int n = rois.size;
  Eigen::MatrixXd shape =
      Eigen::MatrixXd::Constant(2 * count, 2 * count, std::numeric_limits<double>::quiet_NaN());
  if (image.type() != CV_32FC1 || count == 0) return shape;
  auto weight = [&](int i) { return window.empty() ? 1.0 : window[static_cast<size_t>(i)]; };
  // C_lm over the pixels ROIs l and m share.
  std::vector<Eigen::Matrix2d> cross(static_cast<size_t>(count) * count, Eigen::Matrix2d::Zero());
  for (int l = 0; l < count; ++l)
    for (int m = l; m < count; ++m) {
      const int xl = rois.corners(l, 0), yl = rois.corners(l, 1);
      const int xm = rois.corners(m, 0), ym = rois.corners(m, 1);
      const int x0 = std::max({xl, xm, 1}), x1 = std::min({xl + n, xm + n, image.cols - 1});
      const int y0 = std::max({yl, ym, 1}), y1 = std::min({yl + n, ym + n, image.rows - 1});
      Eigen::Matrix2d c = Eigen::Matrix2d::Zero();
      for (int y = y0; y < y1; ++y) {
        const float* above = image.ptr<float>(y - 1);
        const float* here = image.ptr<float>(y);
        const float* below = image.ptr<float>(y + 1);
        const double wy = weight(y - yl) * weight(y - ym);
        for (int x = x0; x < x1; ++x) {
          const double w = wy * weight(x - xl) * weight(x - xm);
          const double gx = 0.5 * (static_cast<double>(here[x + 1]) - here[x - 1]);
          const double gy = 0.5 * (static_cast<double>(below[x]) - above[x]);
          c(0, 0) += w * gx * gx;
          c(0, 1) += w * gx * gy;
          c(1, 1) += w * gy * gy;
        }
      }
      c(1, 0) = c(0, 1);
      cross[static_cast<size_t>(l) * count + m] = c;
      cross[static_cast<size_t>(m) * count + l] = c;
    }
  std::vector<Eigen::Matrix2d> inverse(static_cast<size_t>(count));
  std::vector<bool> usable(static_cast<size_t>(count));
  for (int l = 0; l < count; ++l) {
    const Eigen::Matrix2d& h = cross[static_cast<size_t>(l) * count + l];
    const double det = h.determinant();
    usable[static_cast<size_t>(l)] = std::isfinite(det) && det > 0;
    inverse[static_cast<size_t>(l)] =
        usable[static_cast<size_t>(l)] ? Eigen::Matrix2d(h.inverse()) : Eigen::Matrix2d::Zero();
  }
  for (int l = 0; l < count; ++l)
    for (int m = 0; m < count; ++m)
      if (usable[static_cast<size_t>(l)] && usable[static_cast<size_t>(m)])
        shape.block<2, 2>(2 * l, 2 * m) = inverse[static_cast<size_t>(l)] *
                                          cross[static_cast<size_t>(l) * count + m] *
                                          inverse[static_cast<size_t>(m)];
  return shape;
}

}  // namespace hrstrain
