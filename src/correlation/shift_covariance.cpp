#include "correlation/shift_covariance.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/LU>

namespace hrstrain {

Eigen::MatrixXd roiShiftCovarianceShape(const cv::Mat& image, const RoiSet& rois,
                                        const std::vector<double>& window,
                                        const std::vector<bool>& affine) {
  const int count = static_cast<int>(rois.corners.rows());
  const int n = rois.size;
  const int half = n / 2;
  Eigen::MatrixXd shape =
      Eigen::MatrixXd::Constant(2 * count, 2 * count, std::numeric_limits<double>::quiet_NaN());
  if (image.type() != CV_32FC1 || count == 0) return shape;
  auto weight = [&](int i) { return window.empty() ? 1.0 : window[static_cast<size_t>(i)]; };
  auto isAffine = [&](int l) { return static_cast<size_t>(l) < affine.size() && affine[static_cast<size_t>(l)]; };
  // C_lm over the pixels ROIs l and m share: sum w_l w_m J_l J_m^T, J_l the ROI's steepest-descent
  // images (gx, gy, and for an affine warp gx u, gx v, gy u, gy v with u, v from the ROI's centre
  // in half ROIs).
  using Matrix6 = Eigen::Matrix<double, 6, 6>;
  using Vector6 = Eigen::Matrix<double, 6, 1>;
  std::vector<Matrix6> cross(static_cast<size_t>(count) * count, Matrix6::Zero());
  for (int l = 0; l < count; ++l)
    for (int m = l; m < count; ++m) {
      const int xl = rois.corners(l, 0), yl = rois.corners(l, 1);
      const int xm = rois.corners(m, 0), ym = rois.corners(m, 1);
      const int x0 = std::max({xl, xm, 1}), x1 = std::min({xl + n, xm + n, image.cols - 1});
      const int y0 = std::max({yl, ym, 1}), y1 = std::min({yl + n, ym + n, image.rows - 1});
      Matrix6 c = Matrix6::Zero();
      for (int y = y0; y < y1; ++y) {
        const float* above = image.ptr<float>(y - 1);
        const float* here = image.ptr<float>(y);
        const float* below = image.ptr<float>(y + 1);
        const double wy = weight(y - yl) * weight(y - ym);
        const double vl = static_cast<double>(y - yl - half) / half;
        const double vm = static_cast<double>(y - ym - half) / half;
        for (int x = x0; x < x1; ++x) {
          const double w = wy * weight(x - xl) * weight(x - xm);
          const double gx = 0.5 * (static_cast<double>(here[x + 1]) - here[x - 1]);
          const double gy = 0.5 * (static_cast<double>(below[x]) - above[x]);
          const double ul = static_cast<double>(x - xl - half) / half;
          const double um = static_cast<double>(x - xm - half) / half;
          const Vector6 jl(gx, gy, gx * ul, gx * vl, gy * ul, gy * vl);
          const Vector6 jm(gx, gy, gx * um, gx * vm, gy * um, gy * vm);
          c.noalias() += (w * jl) * jm.transpose();
        }
      }
      cross[static_cast<size_t>(l) * count + m] = c;
      cross[static_cast<size_t>(m) * count + l] = c.transpose();
    }
  // Each ROI's inverse information over its own parameters (2 or 6), as a 6 x 6 with zeros.
  std::vector<Matrix6> inverse(static_cast<size_t>(count), Matrix6::Zero());
  std::vector<bool> usable(static_cast<size_t>(count), false);
  for (int l = 0; l < count; ++l) {
    const Matrix6& h = cross[static_cast<size_t>(l) * count + l];
    if (isAffine(l)) {
      const Eigen::FullPivLU<Matrix6> lu(h);
      if (!lu.isInvertible()) continue;
      inverse[static_cast<size_t>(l)] = lu.inverse();
    } else {
      const Eigen::Matrix2d h2 = h.topLeftCorner<2, 2>();
      const double det = h2.determinant();
      if (!std::isfinite(det) || !(det > 0)) continue;
      inverse[static_cast<size_t>(l)].topLeftCorner<2, 2>() = h2.inverse();
    }
    usable[static_cast<size_t>(l)] = inverse[static_cast<size_t>(l)].allFinite();
  }
  for (int l = 0; l < count; ++l)
    for (int m = 0; m < count; ++m)
      if (usable[static_cast<size_t>(l)] && usable[static_cast<size_t>(m)])
        shape.block<2, 2>(2 * l, 2 * m) =
            (inverse[static_cast<size_t>(l)] * cross[static_cast<size_t>(l) * count + m] *
             inverse[static_cast<size_t>(m)].transpose())
                .topLeftCorner<2, 2>();
  return shape;
}

}  // namespace hrstrain
