#include "correlation/registration.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Eigenvalues>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "common/simd_clones.h"

namespace hrstrain {
namespace {

constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();
// The positional programs' ROI size: the passes whose rounding depends on the loops' shape (the
// single-precision row sums, the stack rows) keep a build for it with the size a constant, so
// that a 256 px ROI registers bit for bit as the fixed-size code did; other sizes run the same
// code with the size a variable (FixedSize 0 below).
constexpr int FIXED_SIZE = LEGACY_ROI_SIZE;
// Rows of the horizontal pass: the ROI's n rows and the 4-tap filter's 1 + 2 extra rows.
inline int filteredRows(int n) { return n + 3; }
// A pattern ROI whose weighted variance is below this fraction of its weighted mean square is
// flat to rounding: its normalisation would divide noise by noise.
constexpr double FLAT_VARIANCE = 1e-12;

// The box filter's vector types (GCC vector extensions) are wider than the baseline's registers;
// they never cross a call (the helpers are always inlined), so the ABI note does not apply.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

// Cubic B-spline beta3(u), support [-2, 2], u in pixels.
double bspline3(double u) {
  u = std::abs(u);
  if (u < 1) return 2.0 / 3.0 - u * u + 0.5 * u * u * u;
  if (u < 2) {
    const double v = 2 - u;
    return v * v * v / 6.0;
  }
  return 0;
}

// Weights of pixels k = -1, 0, 1, 2 for the model value at fraction t in [0, 1) past pixel 0:
// beta3(t - k). They sum to 1 for every t (partition of unity), so a constant stays constant.
void splineWeights(double t, double weights[4]) {
  weights[0] = bspline3(t + 1);
  weights[1] = bspline3(t);
  weights[2] = bspline3(1 - t);
  weights[3] = bspline3(2 - t);
}

// Tukey window over n pixels (the ROI edge): flat over the central half, a raised-cosine taper over
// the outer quarter on each side. The registration sees a uniform translation; a strained crystal
// moves the pattern slightly differently across the ROI, and the shift is wanted at the ROI centre,
// where the geometry places the ROI's direction. Tapering the rim to zero concentrates the
// estimate on the centre and keeps the criterion smooth when bands cross the ROI edge, while
// the flat core keeps the uniform weighting that is best against pixel noise.
std::vector<double> tukeyWindow(double taper, int n) {
  std::vector<double> window(static_cast<size_t>(n), 1.0);
  const double pi = 3.141592653589793;
  for (int i = 0; i < n; ++i) {
    const double u = (i + 0.5) / n;  // symmetric about the ROI centre (n - 1) / 2
    const double edge = std::min(u, 1 - u);
    if (edge < taper / 2) window[i] = 0.5 * (1 - std::cos(2 * pi * edge / taper));
  }
  return window;
}

// Builds one template from the reference. F is the cubic B-spline model of the reference on the
// ROI grid: at whole pixels beta3 has the weights (1, 4, 1) / 6, and its derivative the weights
// (-1/2, 0, 1/2). So F is the reference smoothed by (1, 4, 1) / 6 along both axes, and dF/dx its
// central difference along x, smoothed by (1, 4, 1) / 6 along y (likewise dF/dy): the exact
// derivative of the model that the pattern is sampled from, not an approximation of the
// derivative of the underlying image. Any other derivative filter (plain central differences
// of the unsmoothed image underestimate the slope of the 0.1 cycles/px content by 6 %) would
// still converge to the same point, but only linearly.
void buildTemplate(const cv::Mat& image, int x, int y, int n, const std::vector<double>& window,
                   double windowSum, const RegistrationOptions& options,
                   RoiRegistration::BuildScratch& scratch, RoiRegistration::Template& t) {
  const int half = n / 2;
  const size_t pixels = static_cast<size_t>(n) * n;
  // Every result field is reset first, so that a template rebuilt in place (the reference of a
  // turned crystal, remapped per point) keeps nothing of its previous content.
  t.x = x;
  t.y = y;
  t.state = RoiOutcome::UnusableTemplate;
  t.usable = false;
  t.affine = false;
  t.norm = 0;
  t.affineSum.setZero();
  t.affineTemplate.setZero();
  t.affineHessian.setZero();
  t.inverseHessian.setZero();
  t.affineInverseHessian.setZero();
  t.coarse.usable = false;
  if (image.type() != CV_32FC1 || image.dims != 2 || x < 0 || y < 0 ||
      static_cast<long long>(x) + n > image.cols || static_cast<long long>(y) + n > image.rows)
    return;

  // The ROI and its 1-pixel ring, reflect-101 only where the ring is outside the image.
  const int P = n + 2;
  // Scratch storage comes from the caller: once it has its size, a rebuild allocates nothing.
  std::vector<double>& patch = scratch.patch;
  patch.resize(static_cast<size_t>(P) * P);
  for (int i = 0; i < P; ++i) {
    const int row = cv::borderInterpolate(y - 1 + i, image.rows, cv::BORDER_REFLECT_101);
    const float* source = image.ptr<float>(row);
    for (int j = 0; j < P; ++j)
      patch[static_cast<size_t>(i) * P + j] =
          source[cv::borderInterpolate(x - 1 + j, image.cols, cv::BORDER_REFLECT_101)];
  }
  // Horizontal pass: smoothed rows and their x derivative, P rows x n columns.
  std::vector<double>& smooth = scratch.smooth;
  std::vector<double>& slope = scratch.slope;
  smooth.resize(static_cast<size_t>(P) * n);
  slope.resize(static_cast<size_t>(P) * n);
  for (int i = 0; i < P; ++i) {
    const double* p = &patch[static_cast<size_t>(i) * P];
    for (int c = 0; c < n; ++c) {
      smooth[static_cast<size_t>(i) * n + c] = (p[c] + 4 * p[c + 1] + p[c + 2]) / 6;
      slope[static_cast<size_t>(i) * n + c] = 0.5 * (p[c + 2] - p[c]);
    }
  }
  std::vector<double>& value = scratch.value;
  std::vector<double>& gradX = scratch.gradX;
  std::vector<double>& gradY = scratch.gradY;
  value.resize(pixels);
  gradX.resize(pixels);
  gradY.resize(pixels);
  double weightedSum = 0;
  double weightedSquares = 0;
  for (int r = 0; r < n; ++r) {
    const double* s0 = &smooth[static_cast<size_t>(r) * n];
    const double* s1 = s0 + n;
    const double* s2 = s1 + n;
    const double* d0 = &slope[static_cast<size_t>(r) * n];
    const double* d1 = d0 + n;
    const double* d2 = d1 + n;
    for (int c = 0; c < n; ++c) {
      const size_t i = static_cast<size_t>(r) * n + c;
      value[i] = (s0[c] + 4 * s1[c] + s2[c]) / 6;
      gradX[i] = (d0[c] + 4 * d1[c] + d2[c]) / 6;
      gradY[i] = 0.5 * (s2[c] - s0[c]);
      weightedSum += window[r] * window[c] * value[i];
      weightedSquares += window[r] * window[c] * value[i] * value[i];
    }
  }
  const double mean = weightedSum / windowSum;

  t.zeroMean.resize(pixels);
  t.weightedGradX.resize(pixels);
  t.weightedGradY.resize(pixels);
  double normSquared = 0;
  // Plain sum w J J^T of the six steepest-descent images (the translation block is the first
  // 2 x 2), sum w J and sum w J (F - mean), J taken from the rounded weighted gradients.
  Eigen::Matrix<double, 6, 6> plain = Eigen::Matrix<double, 6, 6>::Zero();
  Eigen::Matrix<double, 6, 1> jSum = Eigen::Matrix<double, 6, 1>::Zero();
  Eigen::Matrix<double, 6, 1> jTemplate = Eigen::Matrix<double, 6, 1>::Zero();
  for (int r = 0; r < n; ++r) {
    const double v = (r - half) / options.affineScale;
    for (int c = 0; c < n; ++c) {
      const size_t i = static_cast<size_t>(r) * n + c;
      const double u = (c - half) / options.affineScale;
      const double w = window[r] * window[c];
      const double f = value[i] - mean;
      t.zeroMean[i] = f;
      t.weightedGradX[i] = static_cast<float>(w * gradX[i]);
      t.weightedGradY[i] = static_cast<float>(w * gradY[i]);
      normSquared += w * f * f;
      const double gx = gradX[i], gy = gradY[i];
      const Eigen::Matrix<double, 6, 1> j(gx, gy, gx * u, gx * v, gy * u, gy * v);
      plain.selfadjointView<Eigen::Lower>().rankUpdate(j, w);
      const double wgx = t.weightedGradX[i], wgy = t.weightedGradY[i];
      const Eigen::Matrix<double, 6, 1> wj(wgx, wgy, wgx * u, wgx * v, wgy * u, wgy * v);
      jSum += wj;
      jTemplate += wj * f;
    }
  }
  plain.triangularView<Eigen::StrictlyUpper>() = plain.transpose();
  const bool linearIntensity = options.intensityModel == IntensityModel::LinearGainAndOffset;
  // Linear intensity model: the basis A = (1, u, v, F~, F~ u, F~ v) of gain and offset fields,
  // its Gram matrix sum w A A^T and the cross sums sum w J A^T (F~ from its rounded weighted
  // values, as the passes read it).
  Eigen::Matrix<double, 6, 6> gram = Eigen::Matrix<double, 6, 6>::Zero();
  Eigen::Matrix<double, 6, 6> cross = Eigen::Matrix<double, 6, 6>::Zero();
  if (linearIntensity) {
    t.weightedTemplate.resize(pixels);
    for (int r = 0; r < n; ++r) {
      const double v = (r - half) / options.affineScale;
      for (int c = 0; c < n; ++c) {
        const size_t i = static_cast<size_t>(r) * n + c;
        const double u = (c - half) / options.affineScale;
        const double w = window[r] * window[c];
        const float wf = static_cast<float>(w * t.zeroMean[i]);
        t.weightedTemplate[i] = wf;
        const double f = w > 0 ? wf / w : 0.0;
        const Eigen::Matrix<double, 6, 1> a(1, u, v, f, f * u, f * v);
        gram.selfadjointView<Eigen::Lower>().rankUpdate(a, w);
        const double wgx = t.weightedGradX[i], wgy = t.weightedGradY[i];
        const Eigen::Matrix<double, 6, 1> wj(wgx, wgy, wgx * u, wgx * v, wgy * u, wgy * v);
        cross += wj * a.transpose();
      }
    }
    gram.triangularView<Eigen::StrictlyUpper>() = gram.transpose();
  }
  t.norm = std::sqrt(normSquared);
  // Gauss-Newton Hessian of the zero-mean normalised residual. Warping the template by delta
  // changes (F - mean) / |F - mean| by J delta with J = (grad F - mean grad F) - (F - mean) a^T /
  // |F - mean|^2, a = sum w grad F (F - mean): removing the mean and the norm takes out of grad F
  // its mean and its component along the template itself. H = sum w J J^T then is the plain
  // sum w grad F grad F^T less those two parts; with the plain sum the iteration would converge
  // only linearly, at the rate of the parts left out (0.16 per step on a ROI across the screen
  // edge).
  if (!(normSquared > 0) || !(windowSum > 0)) return;
  // A flat reference ROI (variance at the rounding level of its mean) stays UnusableTemplate;
  // only a textured one can be ill-conditioned.
  if (!(t.norm > 0) || !std::isfinite(t.norm) || !(normSquared > FLAT_VARIANCE * weightedSquares))
    return;
  t.state = RoiOutcome::IllConditioned;
  Eigen::Matrix<double, 6, 6> full = plain - jSum * jSum.transpose() / windowSum -
                                     jTemplate * jTemplate.transpose() / normSquared;
  if (linearIntensity) {
    // The same with the six-function basis: H = sum w J J^T - K M^-1 K^T, K = sum w J A^T,
    // M = sum w A A^T. A basis that the ROI does not determine (M singular) leaves the template
    // ill-conditioned. The basis functions have different units (1 against intensity), so the
    // condition is judged on M scaled to unit diagonal.
    const Eigen::Matrix<double, 6, 1> unit = gram.diagonal().cwiseSqrt().cwiseInverse();
    if (!unit.allFinite()) return;
    const Eigen::Matrix<double, 6, 6> scaled = unit.asDiagonal() * gram * unit.asDiagonal();
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 6, 6>> gramEigen(scaled);
    if (gramEigen.info() != Eigen::Success) return;
    const auto& g = gramEigen.eigenvalues();  // ascending
    if (!(g(5) > 0) || !(g(0) > options.minCondition * g(5))) return;
    t.intensityGramInverse = unit.asDiagonal() *
                             (gramEigen.eigenvectors() * g.cwiseInverse().asDiagonal() *
                              gramEigen.eigenvectors().transpose()) *
                             unit.asDiagonal();
    t.intensityCross = cross;
    full = plain - cross * t.intensityGramInverse * cross.transpose();
  }
  const double hxx = full(0, 0), hxy = full(0, 1), hyy = full(1, 1);

  // Eigenvalues of the symmetric 2 x 2 Hessian: half-trace +- sqrt(half-trace^2 - det).
  const double halfTrace = 0.5 * (hxx + hyy);
  const double det = hxx * hyy - hxy * hxy;
  const double spread = std::sqrt(std::max(0.0, halfTrace * halfTrace - det));
  const double largest = halfTrace + spread;
  const double smallest = halfTrace - spread;
  if (!std::isfinite(det) || !(largest > 0) || !(smallest > options.minCondition * largest))
    return;
  t.inverseHessian << hyy / det, -hxy / det, -hxy / det, hxx / det;
  t.usable = t.inverseHessian.allFinite();
  if (!t.usable) return;
  t.state = RoiOutcome::Converged;

  t.affineSum = jSum;
  t.affineTemplate = jTemplate;
  t.affineHessian = full;
  // The affine warp needs texture that varies across the ROI in both directions; where the six
  // parameters are not all determined (eigenvalue ratio as for the translation), the ROI keeps
  // the translation-only registration.
  if (options.shape == ShapeFunction::Translation) return;
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 6, 6>> eigen(full);
  if (eigen.info() != Eigen::Success) return;
  const auto& values = eigen.eigenvalues();  // ascending
  if (!(values(5) > 0) || !(values(0) > options.minCondition * values(5))) return;
  t.affineInverseHessian = eigen.eigenvectors() * values.cwiseInverse().asDiagonal() *
                           eigen.eigenvectors().transpose();
  t.affine = t.affineInverseHessian.allFinite();
}

// The coarse-start part of template t (RegistrationOptions::coarseStart), from the model F and
// its gradients that buildTemplate left in scratch: the template's quantities over the pixels of
// even row and column, the mean and the norm taken over that subset too, so that the coarse steps
// are exact Gauss-Newton steps of the criterion on the subset. The weighted gradients are the
// full template's rounded values at those pixels. Leaves t.coarse unusable when the subset's
// Hessians fail the conditioning test of the full ones.
void buildCoarse(const RoiRegistration::BuildScratch& scratch, int n,
                 const std::vector<double>& window, const RegistrationOptions& options,
                 RoiRegistration::Template& t) {
  RoiRegistration::Template::Coarse& k = t.coarse;
  k.usable = false;
  if (!t.usable) return;
  const int N = n / 2;
  const int half = n / 2;
  const std::vector<double>& value = scratch.value;
  double windowSum = 0, weightedSum = 0;
  for (int r = 0; r < n; r += 2)
    for (int c = 0; c < n; c += 2) {
      const double w = window[r] * window[c];
      windowSum += w;
      weightedSum += w * value[static_cast<size_t>(r) * n + c];
    }
  if (!(windowSum > 0)) return;
  const double mean = weightedSum / windowSum;
  k.weightedGradX.resize(static_cast<size_t>(N) * N);
  k.weightedGradY.resize(static_cast<size_t>(N) * N);
  double normSquared = 0;
  Eigen::Matrix<double, 6, 6> plain = Eigen::Matrix<double, 6, 6>::Zero();
  Eigen::Matrix<double, 6, 1> jSum = Eigen::Matrix<double, 6, 1>::Zero();
  Eigen::Matrix<double, 6, 1> jTemplate = Eigen::Matrix<double, 6, 1>::Zero();
  for (int r = 0; r < n; r += 2) {
    const double v = (r - half) / options.affineScale;
    for (int c = 0; c < n; c += 2) {
      const size_t i = static_cast<size_t>(r) * n + c;
      const size_t j = static_cast<size_t>(r / 2) * N + c / 2;
      const double u = (c - half) / options.affineScale;
      const double w = window[r] * window[c];
      const double f = value[i] - mean;
      k.weightedGradX[j] = t.weightedGradX[i];
      k.weightedGradY[j] = t.weightedGradY[i];
      normSquared += w * f * f;
      const double gx = scratch.gradX[i], gy = scratch.gradY[i];
      const Eigen::Matrix<double, 6, 1> jj(gx, gy, gx * u, gx * v, gy * u, gy * v);
      plain.selfadjointView<Eigen::Lower>().rankUpdate(jj, w);
      const double wgx = t.weightedGradX[i], wgy = t.weightedGradY[i];
      const Eigen::Matrix<double, 6, 1> wj(wgx, wgy, wgx * u, wgx * v, wgy * u, wgy * v);
      jSum += wj;
      jTemplate += wj * f;
    }
  }
  plain.triangularView<Eigen::StrictlyUpper>() = plain.transpose();
  k.norm = std::sqrt(normSquared);
  if (!(k.norm > 0) || !std::isfinite(k.norm)) return;
  const Eigen::Matrix<double, 6, 6> full = plain - jSum * jSum.transpose() / windowSum -
                                           jTemplate * jTemplate.transpose() / normSquared;
  const double hxx = full(0, 0), hxy = full(0, 1), hyy = full(1, 1);
  const double halfTrace = 0.5 * (hxx + hyy);
  const double det = hxx * hyy - hxy * hxy;
  const double spread = std::sqrt(std::max(0.0, halfTrace * halfTrace - det));
  if (!std::isfinite(det) || !(halfTrace + spread > 0) ||
      !(halfTrace - spread > options.minCondition * (halfTrace + spread)))
    return;
  k.inverseHessian << hyy / det, -hxy / det, -hxy / det, hxx / det;
  if (!k.inverseHessian.allFinite()) return;
  k.affineSum = jSum;
  k.affineTemplate = jTemplate;
  if (t.affine) {
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 6, 6>> eigen(full);
    if (eigen.info() != Eigen::Success) return;
    const auto& values = eigen.eigenvalues();  // ascending
    if (!(values(5) > 0) || !(values(0) > options.minCondition * values(5))) return;
    k.affineInverseHessian = eigen.eigenvectors() * values.cwiseInverse().asDiagonal() *
                             eigen.eigenvectors().transpose();
    if (!k.affineInverseHessian.allFinite()) return;
  }
  k.usable = true;
}

// The weighted sums of one iteration over the pattern's model G on the warped grid, from which
// the Gauss-Newton step of all six parameters follows (u, v = (column, row) - n / 2, divided by
// RegistrationOptions::affineScale).
struct PassSums {
  double g = 0;        // sum w G
  double gg = 0;       // sum w G^2
  double gradXG = 0;   // sum w dF/dx G
  double gradYG = 0;   // sum w dF/dy G
  double gradXGu = 0;  // sum w dF/dx G u
  double gradXGv = 0;  // sum w dF/dx G v
  double gradYGu = 0;  // sum w dF/dy G u
  double gradYGv = 0;  // sum w dF/dy G v
  // Linear intensity model only (zero otherwise): the rest of the intensity basis's sums.
  double gu = 0;       // sum w u G
  double gv = 0;       // sum w v G
  double fg = 0;       // sum w (F - mean) G
  double fgu = 0;      // sum w (F - mean) u G
  double fgv = 0;      // sum w (F - mean) v G
};

// Per-row accumulation shared by both samplers: the row's partial sums enter the pass totals
// with the row's window weight and its v.
struct RowSums {
  double g = 0, gg = 0, gradXG = 0, gradYG = 0, gradXGu = 0, gradYGu = 0;
  void addTo(PassSums& sums, double rowWeight, double v) const {
    sums.g += rowWeight * g;
    sums.gg += rowWeight * gg;
    sums.gradXG += gradXG;
    sums.gradYG += gradYG;
    sums.gradXGu += gradXGu;
    sums.gradYGu += gradYGu;
    sums.gradXGv += v * gradXG;
    sums.gradYGv += v * gradYG;
  }
};

// The extra partial sums of one ROI row for the linear intensity model: wf holds the row's
// w (F - mean) (full weight, single precision), g the pattern's model.
struct RowSumsLinear {
  double gu = 0, fg = 0, fgu = 0, g = 0;
  void addTo(PassSums& sums, double rowWeight, double v) const {
    sums.gu += rowWeight * gu;
    sums.gv += rowWeight * v * g;
    sums.fg += fg;
    sums.fgu += fgu;
    sums.fgv += v * fg;
  }
};

// FixedN > 0: n is that constant (the fixed-size build), 0: n as given.
template <int FixedN>
inline RowSumsLinear sumRowLinear(const float* g, const float* wf, const double* window,
                                  const double* centred, int n) {
  const int N = FixedN > 0 ? FixedN : n;
  double rowG = 0, rowGu = 0, rowFG = 0, rowFGu = 0;
#pragma omp simd reduction(+ : rowG, rowGu, rowFG, rowFGu)
  for (int c = 0; c < N; ++c) {
    const double wg = window[c] * g[c];
    const double fg = static_cast<double>(wf[c]) * g[c];
    rowG += wg;
    rowGu += wg * centred[c];
    rowFG += fg;
    rowFGu += fg * centred[c];
  }
  return RowSumsLinear{rowGu, rowFG, rowFGu, rowG};
}

// The partial sums of one ROI row: g holds the pattern's model at the row's N warped sample
// points (single precision, as interpolated), gx and gy the template's weighted gradients of that
// row, window and centred the columns' weights and u, all single precision. Every sum is taken
// over G less level, a value near the pattern's mean (the caller turns them into the sums over G
// in double), in single precision within the row (sixteen terms per lane, then the lanes added),
// and enters the pass totals in double. With the level taken out, the terms are of the size of
// the pattern's contrast whatever its offset, so the rounding stays as invariant to a constant
// offset as the criterion is, and the variance (the sum of squares less the squared sum) is not
// the small remainder of two large numbers; each row's rounding, 1e-7 of the row's terms and
// unrelated between rows, moves the step by 1e-9 px or less. Against sums in double this halves
// the vector work of the sums and spares the conversions.
// N: samples per row (the ROI size, or half of it on the coarse start's subsampled ROI):
// FixedN > 0 makes it that constant (the fixed-size build), 0 takes it from n.
template <int FixedN>
inline RowSums sumRow(const float* g, const float* gx, const float* gy, const float* window,
                      const float* centred, float level, int n) {
  const int N = FixedN > 0 ? FixedN : n;
  float rowG = 0, rowGG = 0, rowGradXG = 0, rowGradYG = 0, rowGradXGu = 0, rowGradYGu = 0;
#pragma omp simd reduction(+ : rowG, rowGG, rowGradXG, rowGradYG, rowGradXGu, rowGradYGu)
  for (int c = 0; c < N; ++c) {
    const float d = g[c] - level;
    const float xg = gx[c] * d;
    const float yg = gy[c] * d;
    rowGradXG += xg;
    rowGradYG += yg;
    rowGradXGu += xg * centred[c];
    rowGradYGu += yg * centred[c];
    const float weighted = window[c] * d;
    rowG += weighted;
    rowGG += weighted * d;
  }
  return RowSums{rowG, rowGG, rowGradXG, rowGradYG, rowGradXGu, rowGradYGu};
}

// A region of the pattern with its even and its odd columns apart, for the passes over the
// subsampled ROI (S = 2), which read every second column from each of four taps: plane 0 holds
// columns x0, x0 + 2, ..., plane 1 columns x0 + 1, x0 + 3, ..., so that each tap reads its plane
// contiguously instead of through shuffles (on AVX2 those made a subsampled pixel cost about 2.6
// times a full one). The values are the pattern's, so the sums are bit for bit the same.
struct ColumnPlanes {
  int x0 = 0, y0 = 0;           // the region's first column and row (image frame, px)
  int columns = 0, rows = 0;    // its size (0: none made yet)
  size_t step = 0;              // floats per plane row
  const float* plane[2] = {nullptr, nullptr};

  // Pointer p with p[c] = the pattern at column x + 2 c, row y (image frame; x, y in the region).
  const float* at(long long x, long long y) const {
    const long long j = x - x0;
    return plane[j & 1] + static_cast<size_t>(y - y0) * step + static_cast<size_t>(j >> 1);
  }
  // Whether the region holds columns lo .. hi and rows rowLo .. rowHi with two pixels to spare
  // on every side that is not the image's edge (so that the passes' clamps at run ends, which
  // keep the reads inside the region, act exactly where they would at the image's edges).
  bool holds(long long lo, long long hi, long long rowLo, long long rowHi, int imageColumns,
             int imageRows) const {
    if (columns == 0) return false;
    const bool left = x0 == 0 ? lo >= 0 : lo - 2 >= x0;
    const bool right = x0 + columns == imageColumns ? hi < imageColumns : hi + 2 < x0 + columns;
    const bool top = y0 == 0 ? rowLo >= 0 : rowLo - 2 >= y0;
    const bool bottom = y0 + rows == imageRows ? rowHi < imageRows : rowHi + 2 < y0 + rows;
    return left && right && top && bottom;
  }
};

// Floats after each plane row: the runs of the affine pass are rounded up to RUN_ROUNDING
// samples and read up to that many past a row's last one.
constexpr int PLANE_PADDING = 32;

// pairs pixel pairs of source into their even (e) and odd (o) members.
HRSTRAIN_SIMD_CLONES
void splitColumns(const float* source, int pairs, float* __restrict e, float* __restrict o) {
#pragma omp simd
  for (int i = 0; i < pairs; ++i) {
    e[i] = source[2 * i];
    o[i] = source[2 * i + 1];
  }
}

// Makes planes hold columns lo .. hi and rows rowLo .. rowHi of image (CV_32FC1): unchanged when
// they do (see ColumnPlanes::holds), else made anew in storage over that range widened by a
// margin (the steps move the grid; clipped to the image).
void coverWithColumnPlanes(const cv::Mat& image, long long lo, long long hi, long long rowLo,
                           long long rowHi, std::vector<float>& storage, ColumnPlanes& planes) {
  if (planes.holds(lo, hi, rowLo, rowHi, image.cols, image.rows)) return;
  constexpr long long MARGIN = 8;
  planes.x0 = static_cast<int>(std::max(0LL, lo - MARGIN));
  planes.y0 = static_cast<int>(std::max(0LL, rowLo - MARGIN));
  planes.columns =
      static_cast<int>(std::min<long long>(image.cols - 1, hi + MARGIN)) - planes.x0 + 1;
  planes.rows = static_cast<int>(std::min<long long>(image.rows - 1, rowHi + MARGIN)) -
                planes.y0 + 1;
  const int evenCount = (planes.columns + 1) / 2, oddCount = planes.columns / 2;
  planes.step = static_cast<size_t>(evenCount) + PLANE_PADDING;
  const size_t planeFloats = planes.step * static_cast<size_t>(planes.rows);
  // Every value is written below (the padding as 0), so the storage is not cleared first.
  storage.resize(2 * planeFloats);
  float* even = storage.data();
  float* odd = even + planeFloats;
  for (int y = 0; y < planes.rows; ++y) {
    const float* source = image.ptr<float>(planes.y0 + y) + planes.x0;
    float* e = even + static_cast<size_t>(y) * planes.step;
    float* o = odd + static_cast<size_t>(y) * planes.step;
    splitColumns(source, oddCount, e, o);
    if (evenCount > oddCount) e[oddCount] = source[2 * oddCount];
    std::fill(e + evenCount, e + planes.step, 0.0f);
    std::fill(o + oddCount, o + planes.step, 0.0f);
  }
  planes.plane[0] = even;
  planes.plane[1] = odd;
}

// The translation pass: the pattern's B-spline model on the translated ROI grid, as a separable
// 4-tap filter (rows first, into rowFiltered, then columns), and the sums row by row. source
// points at the first pixel read (the ROI's top-left minus one row and one column), step is the
// image's row pitch in floats. The interpolation is in single precision, as in the affine pass
// (6e-8 relative, far below the pattern's own noise), which halves its vector work. Both passes
// are built three times where the compiler can, for AVX-512 (x86-64-v4), AVX2 and the SSE2
// baseline, the version chosen when the program loads, on the processor it runs on: AVX2 makes
// the translation pass about 2.5 times cheaper than SSE2, and AVX-512 the whole registration of a
// distorted ROI another 1.7 times cheaper than AVX2. The versions round differently in the last
// bits (the results agree to about 1e-6 px); on one processor the result is always the same.
// Each pass writes a row of model values and sums it in a separate loop: the interpolation and
// the sums vectorise better apart than fused.
// S: 1 samples every ROI pixel; 2 the coarse start's pixels of even row and column (the template
// arrays and the window, centred arrays are then those of the (n / 2) x (n / 2) subset, and the
// linear intensity model is not used). FixedSize > 0: the ROI edge n is that constant (the
// fixed-size build), 0: n as given.
template <int S, int FixedSize>
HRSTRAIN_SIMD_CLONES PassSums sampleAndSum(int n, const float* source, size_t step,
                                           const ColumnPlanes* planes, long long firstCol,
                                           long long firstRow, const float* wx, const float* wy,
                                           const float* weightedGradX, const float* weightedGradY,
                                           const float* weightedTemplate, const double* window,
                                           const double* centred, const float* windowFloat,
                                           const float* centredFloat, float level,
                                           float* rowFiltered) {
  const int N = (FixedSize > 0 ? FixedSize : n) / S;
  // Rows read: those of the last sample row (S (N - 1)) and three more.
  for (int rr = 0; rr < S * (N - 1) + 4; ++rr) {
    float* target = rowFiltered + static_cast<size_t>(rr) * N;
    if constexpr (S == 2) {
      // Tap k of sample c is column firstCol + 2 c + k, from its plane.
      const float* t0 = planes->at(firstCol, firstRow + rr);
      const float* t1 = planes->at(firstCol + 1, firstRow + rr);
      const float* t2 = planes->at(firstCol + 2, firstRow + rr);
      const float* t3 = planes->at(firstCol + 3, firstRow + rr);
#pragma omp simd
      for (int c = 0; c < N; ++c)
        target[c] = wx[0] * t0[c] + wx[1] * t1[c] + wx[2] * t2[c] + wx[3] * t3[c];
    } else {
      const float* line = source + rr * step;
#pragma omp simd
      for (int c = 0; c < N; ++c)
        target[c] = wx[0] * line[S * c] + wx[1] * line[S * c + 1] + wx[2] * line[S * c + 2] +
                    wx[3] * line[S * c + 3];
    }
  }
  PassSums sums;
  for (int r = 0; r < N; ++r) {
    const float* t0 = rowFiltered + static_cast<size_t>(S * r) * N;
    const float* t1 = t0 + N;
    const float* t2 = t1 + N;
    const float* t3 = t2 + N;
    float g[(FixedSize > 0 ? FixedSize : MAX_ROI_SIZE) / S];
#pragma omp simd
    for (int c = 0; c < N; ++c)
      g[c] = wy[0] * t0[c] + wy[1] * t1[c] + wy[2] * t2[c] + wy[3] * t3[c];
    const size_t offset = static_cast<size_t>(r) * N;
    sumRow<FixedSize / S>(g, weightedGradX + offset, weightedGradY + offset, windowFloat,
                          centredFloat, level, N)
        .addTo(sums, window[r], centred[r]);
    if constexpr (S == 1) {
      if (weightedTemplate != nullptr)
        sumRowLinear<FixedSize>(g, weightedTemplate + offset, window, centred, N)
            .addTo(sums, window[r], centred[r]);
    }
  }
  return sums;
}

// Columns a run of the affine pass is rounded up to: the widest vector of single-precision values.
constexpr int RUN_ROUNDING = 16;

// First column at or after `from` where floor(f0 + c d) leaves `level` (the floor at `from`),
// at most columns. Rounding may put the change one column early or late; the B-spline weights
// are then evaluated one ulp outside [0, 1), where the cubic pieces meet with equal value and
// first two derivatives, so nothing measurable changes.
int levelEnd(double f0, double d, double level, int from, int columns) {
  double end = columns;
  if (d > 0) end = std::ceil((level + 1 - f0) / d);
  if (d < 0) end = std::floor((level - f0) / d) + 1;
  if (!(end > from)) return from + 1;
  return end < columns ? static_cast<int>(end) : columns;
}

// The four cubic B-spline weights of pixels -1, 0, 1, 2 at fraction t past pixel 0, as
// polynomials (single precision: 6e-8 relative, far below the pattern's own noise).
inline void splineWeightsFloat(float t, float& w0, float& w1, float& w2, float& w3) {
  const float s = 1.0f - t;
  const float t2 = t * t;
  const float t3 = t2 * t;
  w0 = s * s * s * (1.0f / 6.0f);
  w1 = 2.0f / 3.0f - t2 + 0.5f * t3;
  w3 = t3 * (1.0f / 6.0f);
  w2 = 1.0f - w0 - w1 - w3;
}

// The affine pass: the pattern's B-spline model at image position
// (x', y') = (x_c + m[0] u + m[1] v + m[2], y_c + m[3] u + m[4] v + m[5]) for every ROI pixel
// (u, v = column, row - n / 2; x_c, y_c the ROI centre in the image), and the sums row by row.
// Each row of the ROI is cut into runs over which floor(x' - column) and floor(y') stay the same
// (a run ends wherever the small slope of either carries it over a whole pixel, so a row has one
// to a few runs); within a run the 4 x 4 pixels read for each ROI pixel move one column per
// column, so the reads are contiguous, and the weights are computed per pixel from the
// fractions. The caller has checked that the whole warped grid with its margin lies inside the
// image (firstColLo/Hi, firstRowLo/Hi: the smallest and largest first column and row that may be
// read); the run's whole-pixel offsets are clamped into that range so that a rounding at a run
// end cannot read outside.
// S and FixedSize as for sampleAndSum: ROI pixel (S r, S c) for sample (r, c).
template <int S, int FixedSize>
HRSTRAIN_SIMD_CLONES PassSums sampleWarpedAndSum(
    int n, const float* image, size_t step, const ColumnPlanes* planes, double centreX,
    double centreY, const double m[6], int firstColLo, int firstColHi, int firstRowLo,
    int firstRowHi, const float* weightedGradX, const float* weightedGradY,
    const float* weightedTemplate, const double* window, const double* centred,
    const float* windowFloat, const float* centredFloat, float level) {
  const int size = FixedSize > 0 ? FixedSize : n;
  const int N = size / S;
  const int half = size / 2;
  PassSums sums;
  const double slopeX = S * (m[0] - 1);  // change of x' - S column per sample column
  const double slopeY = S * m[3];        // change of y' per sample column
  const float slopeXf = static_cast<float>(slopeX);
  const float slopeYf = static_cast<float>(slopeY);
  // Floats from image to one past the last pixel (rows firstRowHi + 4, columns firstColHi + 4).
  const long long imageFloats =
      static_cast<long long>(firstRowHi + 3) * static_cast<long long>(step) + firstColHi + 4;
  for (int r = 0; r < N; ++r) {
    const double v = S * r - half;
    // x' - S c and y' at column 0 of this row.
    const double x0 = centreX + m[1] * v + m[2] - half * m[0];
    const double y0 = centreY + m[4] * v + m[5] - half * m[3];
    // The row's model values, and room for a last run's rounding up (below).
    float g[(FixedSize > 0 ? FixedSize : MAX_ROI_SIZE) / S + RUN_ROUNDING];
    for (int from = 0; from < N;) {
      const double ex = x0 + from * slopeX;
      const double ey = y0 + from * slopeY;
      const double levelX = std::floor(ex);
      const double levelY = std::floor(ey);
      const int to = std::min(levelEnd(x0, slopeX, levelX, from, N),
                              levelEnd(y0, slopeY, levelY, from, N));
      // First column read for sample column c is S c + offsetX - 1; first row read is
      // offsetY - 1.
      const int offsetX = std::clamp(static_cast<int>(levelX), firstColLo + 1 - S * from,
                                     firstColHi + 1 - S * (to - 1));
      const int offsetY = std::clamp(static_cast<int>(levelY), firstRowLo + 1, firstRowHi + 1);
      const float fx0 = static_cast<float>(ex - offsetX);
      const float fy0 = static_cast<float>(ey - offsetY);
      // The run is computed over a whole number of vectors (up to 16 columns past its end, which
      // the next run overwrites or which fall into g's spare room): without that, every run would
      // end in a scalar loop (a few per cent of the pass's time, measured). The
      // extra columns read up to 18 pixels past the run's last ones, in the row's continuation,
      // inside the image buffer; where that would leave the buffer (the last rows of the image),
      // the run stops at its end.
      const int rounded = from + ((to - from + RUN_ROUNDING - 1) / RUN_ROUNDING) * RUN_ROUNDING;
      if constexpr (S == 2) {
        // From the planes: tap k of row j of sample c at t[j][k][c]; the planes' padding holds
        // the rounded-up samples' reads.
        const long long x = offsetX - 1, y = offsetY - 1;
        const float* t[4][4];
        for (int j = 0; j < 4; ++j)
          for (int k = 0; k < 4; ++k) t[j][k] = planes->at(x + k, y + j);
        const float *t00 = t[0][0], *t01 = t[0][1], *t02 = t[0][2], *t03 = t[0][3];
        const float *t10 = t[1][0], *t11 = t[1][1], *t12 = t[1][2], *t13 = t[1][3];
        const float *t20 = t[2][0], *t21 = t[2][1], *t22 = t[2][2], *t23 = t[2][3];
        const float *t30 = t[3][0], *t31 = t[3][1], *t32 = t[3][2], *t33 = t[3][3];
#pragma omp simd
        for (int c = from; c < rounded; ++c) {
          const float k = static_cast<float>(c - from);
          float a0, a1, a2, a3, b0, b1, b2, b3;
          splineWeightsFloat(fx0 + k * slopeXf, a0, a1, a2, a3);
          splineWeightsFloat(fy0 + k * slopeYf, b0, b1, b2, b3);
          const float h0 = a0 * t00[c] + a1 * t01[c] + a2 * t02[c] + a3 * t03[c];
          const float h1 = a0 * t10[c] + a1 * t11[c] + a2 * t12[c] + a3 * t13[c];
          const float h2 = a0 * t20[c] + a1 * t21[c] + a2 * t22[c] + a3 * t23[c];
          const float h3 = a0 * t30[c] + a1 * t31[c] + a2 * t32[c] + a3 * t33[c];
          g[c] = b0 * h0 + b1 * h1 + b2 * h2 + b3 * h3;
        }
      } else {
        const float* p0 = image + static_cast<size_t>(offsetY - 1) * step + (offsetX - 1);
        const float* p1 = p0 + step;
        const float* p2 = p1 + step;
        const float* p3 = p2 + step;
        const long long lastRead = static_cast<long long>(offsetY + 2) *
                                       static_cast<long long>(step) +
                                   (offsetX - 1) + S * (rounded - 1) + 3;
        const int end = lastRead < imageFloats ? rounded : to;
#pragma omp simd
        for (int c = from; c < end; ++c) {
          const float k = static_cast<float>(c - from);
          float a0, a1, a2, a3, b0, b1, b2, b3;
          splineWeightsFloat(fx0 + k * slopeXf, a0, a1, a2, a3);
          splineWeightsFloat(fy0 + k * slopeYf, b0, b1, b2, b3);
          const int q = S * c;
          const float h0 = a0 * p0[q] + a1 * p0[q + 1] + a2 * p0[q + 2] + a3 * p0[q + 3];
          const float h1 = a0 * p1[q] + a1 * p1[q + 1] + a2 * p1[q + 2] + a3 * p1[q + 3];
          const float h2 = a0 * p2[q] + a1 * p2[q + 1] + a2 * p2[q + 2] + a3 * p2[q + 3];
          const float h3 = a0 * p3[q] + a1 * p3[q + 1] + a2 * p3[q + 2] + a3 * p3[q + 3];
          g[c] = b0 * h0 + b1 * h1 + b2 * h2 + b3 * h3;
        }
      }
      from = to;
    }
    const size_t offset = static_cast<size_t>(r) * N;
    sumRow<FixedSize / S>(g, weightedGradX + offset, weightedGradY + offset, windowFloat,
                          centredFloat, level, N)
        .addTo(sums, window[r], centred[r]);
    if constexpr (S == 1) {
      if (weightedTemplate != nullptr)
        sumRowLinear<FixedSize>(g, weightedTemplate + offset, window, centred, N)
            .addTo(sums, window[r], centred[r]);
    }
  }
  return sums;
}

// The passes at the ROI size n: the fixed-size build at 256 px, the general one otherwise.
template <int S>
PassSums sampleAndSumAt(int n, const float* source, size_t step, const ColumnPlanes* planes,
                        long long firstCol, long long firstRow, const float* wx, const float* wy,
                        const float* weightedGradX, const float* weightedGradY,
                        const float* weightedTemplate, const double* window, const double* centred,
                        const float* windowFloat, const float* centredFloat, float level,
                        float* rowFiltered) {
  if (n == FIXED_SIZE)
    return sampleAndSum<S, FIXED_SIZE>(n, source, step, planes, firstCol, firstRow, wx, wy,
                                       weightedGradX, weightedGradY, weightedTemplate, window,
                                       centred, windowFloat, centredFloat, level, rowFiltered);
  return sampleAndSum<S, 0>(n, source, step, planes, firstCol, firstRow, wx, wy, weightedGradX,
                            weightedGradY, weightedTemplate, window, centred, windowFloat,
                            centredFloat, level, rowFiltered);
}

template <int S>
PassSums sampleWarpedAndSumAt(int n, const float* image, size_t step, const ColumnPlanes* planes,
                              double centreX, double centreY, const double m[6], int firstColLo,
                              int firstColHi, int firstRowLo, int firstRowHi,
                              const float* weightedGradX, const float* weightedGradY,
                              const float* weightedTemplate, const double* window,
                              const double* centred, const float* windowFloat,
                              const float* centredFloat, float level) {
  if (n == FIXED_SIZE)
    return sampleWarpedAndSum<S, FIXED_SIZE>(n, image, step, planes, centreX, centreY, m,
                                             firstColLo, firstColHi, firstRowLo, firstRowHi,
                                             weightedGradX, weightedGradY, weightedTemplate, window,
                                             centred, windowFloat, centredFloat, level);
  return sampleWarpedAndSum<S, 0>(n, image, step, planes, centreX, centreY, m, firstColLo,
                                  firstColHi, firstRowLo, firstRowHi, weightedGradX, weightedGradY,
                                  weightedTemplate, window, centred, windowFloat, centredFloat,
                                  level);
}

}  // namespace

const char* roiOutcomeName(RoiOutcome outcome) {
  switch (outcome) {
    case RoiOutcome::Converged: return "converged";
    case RoiOutcome::NoCorrelationPeak: return "no correlation peak";
    case RoiOutcome::InvalidInput: return "invalid input";
    case RoiOutcome::UnusableTemplate: return "unusable template";
    case RoiOutcome::IllConditioned: return "ill-conditioned Hessian";
    case RoiOutcome::LeftImage: return "left the image";
    case RoiOutcome::FlatPattern: return "flat pattern ROI";
    case RoiOutcome::Diverged: return "diverged";
    case RoiOutcome::DistortionLimit: return "distortion limit";
    case RoiOutcome::NotConverged: return "not converged";
    case RoiOutcome::NonFinite: return "non-finite value";
  }
  return "unknown";
}

std::string describeRoiOutcomes(const std::array<int64_t, ROI_OUTCOME_COUNT>& counts) {
  std::string text;
  for (int k = 0; k < ROI_OUTCOME_COUNT; ++k) {
    if (counts[static_cast<size_t>(k)] == 0) continue;
    if (!text.empty()) text += ", ";
    text += std::to_string(counts[static_cast<size_t>(k)]);
    text += ' ';
    text += roiOutcomeName(static_cast<RoiOutcome>(k));
  }
  return text;
}

RoiRegistration::RoiRegistration(const cv::Mat& referenceImage, const RoiCorners& corners,
                                 const RegistrationOptions& options)
    : RoiRegistration(referenceImage, RoiSet{LEGACY_ROI_SIZE, corners}, options) {}

RoiRegistration::RoiRegistration(const cv::Mat& referenceImage, const RoiSet& rois,
                                 const RegistrationOptions& options)
    : options_(options),
      size_(rois.size),
      window_(tukeyWindow(options.taper, rois.size)),
      centred_(static_cast<size_t>(rois.size)) {
  if (!isSupportedRoiSize(size_))
    throw std::invalid_argument("ROI size " + std::to_string(size_) + " px is not supported");
  const int half = size_ / 2;
  for (int i = 0; i < size_; ++i) centred_[i] = (i - half) / options_.affineScale;
  double columnSum = 0;
  for (double w : window_) columnSum += w;
  windowSum_ = columnSum * columnSum;
  double coarseColumnSum = 0;
  for (int i = 0; i < size_; i += 2) {
    coarseWindow_.push_back(window_[i]);
    coarseCentred_.push_back(centred_[i]);
    coarseColumnSum += window_[i];
  }
  coarseWindowSum_ = coarseColumnSum * coarseColumnSum;
  BuildScratch scratch;
  rebuild(referenceImage, rois.corners, scratch);
}

const cv::Mat& RoiRegistration::templateImage(const cv::Mat& referenceImage,
                                              BuildScratch& scratch) const {
  const bool filter = filtersImage(options_) && referenceImage.type() == CV_32FC1;
  if (!filter) return referenceImage;
  bandPassImage(referenceImage, options_, scratch.bandPassed, scratch.blurred,
                scratch.boxScratch);
  return scratch.bandPassed;
}

void RoiRegistration::rebuild(const cv::Mat& referenceImage, const RoiCorners& corners,
                              BuildScratch& scratch) {
  templates_.resize(static_cast<size_t>(corners.rows()));
  const cv::Mat& image = templateImage(referenceImage, scratch);
  for (Eigen::Index roi = 0; roi < corners.rows(); ++roi) {
    Template& t = templates_[static_cast<size_t>(roi)];
    buildTemplate(image, corners(roi, 0), corners(roi, 1), size_, window_, windowSum_, options_,
                  scratch, t);
    if (options_.coarseStart) buildCoarse(scratch, size_, window_, options_, t);
  }
}

void RoiRegistration::rebuildRoi(const cv::Mat& referenceImage, const RoiCorners& corners,
                                 int roi, BuildScratch& scratch) {
  if (roi < 0 || roi >= corners.rows()) return;
  if (templates_.size() != static_cast<size_t>(corners.rows()))
    templates_.resize(static_cast<size_t>(corners.rows()));
  Template& t = templates_[static_cast<size_t>(roi)];
  buildTemplate(templateImage(referenceImage, scratch), corners(roi, 0), corners(roi, 1), size_,
                window_, windowSum_, options_, scratch, t);
  if (options_.coarseStart) buildCoarse(scratch, size_, window_, options_, t);
}

void RoiRegistration::markUnusable(int roi) {
  if (roi < 0 || roi >= count()) return;
  templates_[static_cast<size_t>(roi)].usable = false;
  templates_[static_cast<size_t>(roi)].state = RoiOutcome::UnusableTemplate;
  templates_[static_cast<size_t>(roi)].coarse.usable = false;
}

RegistrationWorkspace::RegistrationWorkspace(int roiSize)
    : rowFiltered(static_cast<size_t>(filteredRows(roiSize)) * roiSize),
      centredFloat(static_cast<size_t>(roiSize)),
      windowFloat(static_cast<size_t>(roiSize)),
      coarseCentredFloat(static_cast<size_t>(roiSize / 2)),
      coarseWindowFloat(static_cast<size_t>(roiSize / 2)) {}

namespace {

// The affine warp about the ROI centre, x' = x_c + L (x - x_c) + t (image frame, px), stored as
// m = (L00, L01, t_x, L10, L11, t_y).
struct Warp {
  double m[6] = {1, 0, 0, 0, 1, 0};

  // Inverse-compositional update: W <- W o W(delta)^-1, with delta the Gauss-Newton step in the
  // template's parameters (t_x, t_y, s a_xx, s a_xy, s a_yx, s a_yy), px, s = affineScale (px).
  void composeInverse(const Eigen::Matrix<double, 6, 1>& delta, double s) {
    Eigen::Matrix2d d;
    d << 1 + delta(2) / s, delta(3) / s, delta(4) / s, 1 + delta(5) / s;
    const Eigen::Matrix2d dInverse = d.inverse();
    const Eigen::Vector2d dShift = -dInverse * Eigen::Vector2d(delta(0), delta(1));
    Eigen::Matrix2d l;
    l << m[0], m[1], m[3], m[4];
    const Eigen::Matrix2d lNew = l * dInverse;
    const Eigen::Vector2d tNew = l * dShift + Eigen::Vector2d(m[2], m[5]);
    m[0] = lNew(0, 0);
    m[1] = lNew(0, 1);
    m[3] = lNew(1, 0);
    m[4] = lNew(1, 1);
    m[2] = tNew.x();
    m[5] = tNew.y();
  }
  double largestDistortion() const {
    return std::max({std::abs(m[0] - 1), std::abs(m[1]), std::abs(m[3]), std::abs(m[4] - 1)});
  }
};

// Smallest and largest image column (row) that the warped grid's sampling reads: floor of the
// extreme positions at the ROI corners, less 1 and plus 2.
// n: the ROI edge, px.
void readRange(int n, double centre, double a, double b, double shift, long long& lo,
               long long& hi) {
  double low = 1e300, high = -1e300;
  const int half = n / 2;
  for (double u : {-half, n - 1 - half})
    for (double v : {-half, n - 1 - half}) {
      const double position = centre + a * u + b * v + shift;
      low = std::min(low, position);
      high = std::max(high, position);
    }
  lo = static_cast<long long>(std::floor(low)) - 1;
  hi = static_cast<long long>(std::floor(high)) + 2;
}

}  // namespace

RoiShift refineRoiShift(const cv::Mat& patternImage, const RoiCorners& corners, int l,
                        const RoiRegistration& registration, int startCol, int startRow,
                        RegistrationWorkspace& workspace) {
  RegistrationSummary& summary = workspace.summary;
  summary = RegistrationSummary();
  // Every way out without a measurement: NaN for both components, and the reason.
  auto failed = [&summary](RoiOutcome outcome) {
    summary.outcome = outcome;
    return RoiShift{NOT_A_NUMBER, NOT_A_NUMBER};
  };
  if (l < 0 || l >= registration.count() || l >= corners.rows())
    return failed(RoiOutcome::InvalidInput);
  const RoiRegistration::Template& t = registration.roi(l);
  // The template must belong to this ROI: another corner table would register other content.
  if (corners(l, 0) != t.x || corners(l, 1) != t.y) return failed(RoiOutcome::InvalidInput);
  if (!t.usable) return failed(t.state);
  if (patternImage.type() != CV_32FC1 || patternImage.dims != 2)
    return failed(RoiOutcome::InvalidInput);
  const RegistrationOptions& options = registration.options();
  // w (F - mean) per pixel when the linear intensity model is in use, else null.
  const float* weightedTemplate = options.intensityModel == IntensityModel::LinearGainAndOffset
                                      ? t.weightedTemplate.data()
                                      : nullptr;
  const int n = registration.roiSize();
  const int half = n / 2;
  if (workspace.rowFiltered.size() != static_cast<size_t>(filteredRows(n)) * n)
    workspace.rowFiltered.assign(static_cast<size_t>(filteredRows(n)) * n, 0.0f);

  const std::vector<double>& window = registration.window();
  const std::vector<double>& centred = registration.centred();
  const double windowSum = registration.windowSum();
  float* rowFiltered = workspace.rowFiltered.data();
  // Window weight and u of every ROI column in single precision, for the sums taken in single
  // precision ((i - n / 2) / affineScale: exact in float when n is a power of 2).
  if (workspace.centredFloat.size() != static_cast<size_t>(n))
    workspace.centredFloat.assign(static_cast<size_t>(n), 0.0f);
  if (workspace.windowFloat.size() != static_cast<size_t>(n))
    workspace.windowFloat.assign(static_cast<size_t>(n), 0.0f);
  float* centredFloat = workspace.centredFloat.data();
  float* windowFloat = workspace.windowFloat.data();
  for (int i = 0; i < n; ++i) {
    centredFloat[i] = static_cast<float>(centred[i]);
    windowFloat[i] = static_cast<float>(window[i]);
  }
  // Coarse start: the first steps on the subsampled ROI (never with the linear intensity model).
  const RoiRegistration::Template::Coarse& k = t.coarse;
  bool coarse = options.coarseStart && k.usable && weightedTemplate == nullptr;
  float* coarseCentredFloat = nullptr;
  float* coarseWindowFloat = nullptr;
  if (coarse) {
    if (workspace.coarseCentredFloat.size() != static_cast<size_t>(half))
      workspace.coarseCentredFloat.assign(static_cast<size_t>(half), 0.0f);
    if (workspace.coarseWindowFloat.size() != static_cast<size_t>(half))
      workspace.coarseWindowFloat.assign(static_cast<size_t>(half), 0.0f);
    coarseCentredFloat = workspace.coarseCentredFloat.data();
    coarseWindowFloat = workspace.coarseWindowFloat.data();
    for (int i = 0; i < half; ++i) {
      coarseCentredFloat[i] = static_cast<float>(registration.coarseCentred()[i]);
      coarseWindowFloat[i] = static_cast<float>(registration.coarseWindow()[i]);
    }
  }
  const double centreX = t.x + half;  // image frame, px
  const double centreY = t.y + half;
  // The coarse passes' planes of this pattern, made at the first coarse pass (and again should
  // the grid move out of their region).
  ColumnPlanes planes;

  // Current warp: the ROI pixel at (u, v) from the centre is compared with the pattern at the
  // image position warp.m applied to it.
  Warp warp;
  warp.m[2] = startCol;
  warp.m[5] = startRow;
  bool affineStage = false;  // translation steps until they converge, then affine ones
  bool converged = false;
  // Intensity taken out of G before the single-precision sums (see sumRow): the pattern at the
  // ROI centre for the first pass, then the mean of G of the last pass. Any value is exact in
  // the algebra; one near the mean keeps the rounding at the level of the pattern's contrast.
  float level = std::numeric_limits<float>::quiet_NaN();
  for (int iteration = 0; iteration < options.maxIterations; ++iteration) {
    // Farther than maxTravel from the start is divergence (every update has been checked to be
    // finite before it got here).
    if (!(std::hypot(warp.m[2] - startCol, warp.m[5] - startRow) <= options.maxTravel))
      return failed(RoiOutcome::Diverged);
    if (!(warp.largestDistortion() <= options.maxDistortion))
      return failed(RoiOutcome::DistortionLimit);
    summary.iterations = iteration + 1;
    if (coarse) ++summary.coarseIterations;
    PassSums sums;
    const bool translation = !affineStage;
    if (translation) {
      const double floorX = std::floor(warp.m[2]);
      const double floorY = std::floor(warp.m[5]);
      // Pixels read: columns x + floorX - 1 .. x + floorX + n + 1, rows likewise.
      const long long firstCol = static_cast<long long>(t.x) + static_cast<long long>(floorX) - 1;
      const long long firstRow = static_cast<long long>(t.y) + static_cast<long long>(floorY) - 1;
      if (firstCol < 0 || firstRow < 0 || firstCol + n + 3 > patternImage.cols ||
          firstRow + filteredRows(n) > patternImage.rows)
        return failed(RoiOutcome::LeftImage);
      if (std::isnan(level))
        level = patternImage.at<float>(static_cast<int>(firstRow) + 1 + half,
                                       static_cast<int>(firstCol) + 1 + half);
      if (!std::isfinite(level)) level = 0;
      double wx[4], wy[4];
      splineWeights(warp.m[2] - floorX, wx);
      splineWeights(warp.m[5] - floorY, wy);
      const float wxFloat[4] = {static_cast<float>(wx[0]), static_cast<float>(wx[1]),
                                static_cast<float>(wx[2]), static_cast<float>(wx[3])};
      const float wyFloat[4] = {static_cast<float>(wy[0]), static_cast<float>(wy[1]),
                                static_cast<float>(wy[2]), static_cast<float>(wy[3])};
      const float* source = patternImage.ptr<float>(static_cast<int>(firstRow)) + firstCol;
      if (coarse) {
        coverWithColumnPlanes(patternImage, firstCol, firstCol + n + 1, firstRow,
                              firstRow + filteredRows(n) - 1, workspace.coarseColumns, planes);
        sums = sampleAndSumAt<2>(n, source, patternImage.step1(), &planes, firstCol, firstRow,
                                 wxFloat, wyFloat, k.weightedGradX.data(), k.weightedGradY.data(),
                                 nullptr, registration.coarseWindow().data(),
                                 registration.coarseCentred().data(), coarseWindowFloat,
                                 coarseCentredFloat, level, rowFiltered);
      } else {
        sums = sampleAndSumAt<1>(n, source, patternImage.step1(), nullptr, firstCol, firstRow,
                                 wxFloat, wyFloat, t.weightedGradX.data(), t.weightedGradY.data(),
                                 weightedTemplate, window.data(), centred.data(), windowFloat,
                                 centredFloat, level, rowFiltered);
      }
    } else {
      ++summary.affineIterations;
      long long colLo, colHi, rowLo, rowHi;
      readRange(n, centreX, warp.m[0], warp.m[1], warp.m[2], colLo, colHi);
      readRange(n, centreY, warp.m[3], warp.m[4], warp.m[5], rowLo, rowHi);
      if (colLo < 0 || rowLo < 0 || colHi >= patternImage.cols || rowHi >= patternImage.rows)
        return failed(RoiOutcome::LeftImage);
      if (!std::isfinite(level)) level = 0;  // (set by the translation passes before)
      if (coarse) {
        coverWithColumnPlanes(patternImage, colLo, colHi, rowLo, rowHi, workspace.coarseColumns,
                              planes);
        // The clamps at run ends keep the reads inside the planes' region (see holds).
        sums = sampleWarpedAndSumAt<2>(
            n, patternImage.ptr<float>(0), patternImage.step1(), &planes, centreX, centreY, warp.m,
            planes.x0, planes.x0 + planes.columns - 4, planes.y0, planes.y0 + planes.rows - 4,
            k.weightedGradX.data(), k.weightedGradY.data(), nullptr,
            registration.coarseWindow().data(), registration.coarseCentred().data(),
            coarseWindowFloat, coarseCentredFloat, level);
      } else {
        sums = sampleWarpedAndSumAt<1>(n, patternImage.ptr<float>(0), patternImage.step1(), nullptr,
                                       centreX, centreY, warp.m, 0, patternImage.cols - 4, 0,
                                       patternImage.rows - 4, t.weightedGradX.data(),
                                       t.weightedGradY.data(), weightedTemplate, window.data(),
                                       centred.data(), windowFloat, centredFloat, level);
      }
    }

    // Zero-mean normalised residual e = (F - meanF) - s (G - meanG) with s = |F~| / |G~|, so a
    // constant offset or a positive scale of the pattern changes nothing. Gauss-Newton on the
    // template side: H delta = sum w J e, J the steepest-descent images; the step is then
    // composed inversely into the warp (for a translation: added to it).
    // The pass summed G less the level L: sum w (G - L), sum w (G - L)^2, sum w J (G - L).
    // A coarse pass's sums are over the subsampled ROI: its weights, template norm and sums.
    const double passWindowSum = coarse ? registration.coarseWindowSum() : windowSum;
    const double passLevel = level;
    const double levelledSum = sums.g;
    const double meanG = passLevel + levelledSum / passWindowSum;
    // sum w (G - meanG)^2 and sum w G^2.
    const double varianceG = sums.gg - levelledSum * levelledSum / passWindowSum;
    const double squares =
        sums.gg + passLevel * (2 * levelledSum + passLevel * passWindowSum);
    sums.g = levelledSum + passLevel * passWindowSum;  // sum w G (the linear intensity model's)
    if (!std::isfinite(varianceG) || !std::isfinite(squares)) return failed(RoiOutcome::NonFinite);
    if (!(varianceG > FLAT_VARIANCE * squares)) return failed(RoiOutcome::FlatPattern);
    const double scale = (coarse ? k.norm : t.norm) / std::sqrt(varianceG);
    // sum w J (G - level), and sum w J G = that + level sum w J.
    const Eigen::Matrix<double, 6, 1> jGLevelled(sums.gradXG, sums.gradYG, sums.gradXGu,
                                                 sums.gradXGv, sums.gradYGu, sums.gradYGv);
    level = static_cast<float>(meanG);
    // sum w J (F~ - s G~), the descent direction of the criterion.
    Eigen::Matrix<double, 6, 1> steepest;
    if (coarse) {
      steepest = k.affineTemplate - scale * (jGLevelled - (meanG - passLevel) * k.affineSum);
    } else if (weightedTemplate == nullptr) {
      steepest = t.affineTemplate - scale * (jGLevelled - (meanG - passLevel) * t.affineSum);
    } else {
      const Eigen::Matrix<double, 6, 1> jG = jGLevelled + passLevel * t.affineSum;
      // Linear intensity model: G ~ c . A with A = (1, u, v, F~, F~ u, F~ v); the coefficients
      // by weighted least squares, c = (A^T W A)^-1 A^T W G. The steepest-descent images
      // projected off span(A) (the Hessian is built with the same projection) see only what no
      // gain or offset field explains: J^T W G - (J^T W A) c, divided by the gain at the ROI
      // centre c_3 so that the step is in pixels whatever the pattern's brightness.
      const Eigen::Matrix<double, 6, 1> aG(sums.g, sums.gu, sums.gv, sums.fg, sums.fgu,
                                           sums.fgv);
      const Eigen::Matrix<double, 6, 1> coefficients = t.intensityGramInverse * aG;
      const double gain = coefficients(3);
      if (!std::isfinite(gain)) return failed(RoiOutcome::NonFinite);
      // A gain of the wrong sign: the content no longer resembles the template.
      if (!(gain > 0)) return failed(RoiOutcome::Diverged);
      steepest = -(jG - t.intensityCross * coefficients) / gain;
    }
    if (translation) {
      const Eigen::Vector2d delta =
          (coarse ? k.inverseHessian : t.inverseHessian) * steepest.head<2>();
      const double size = delta.norm();
      if (!t.affine || !(size < options.affineSwitch)) {
        warp.m[2] += delta.x();
        warp.m[5] += delta.y();
        if (!std::isfinite(warp.m[2]) || !std::isfinite(warp.m[5]))
          return failed(RoiOutcome::NonFinite);
        if (coarse) {  // the convergence test is the full passes'
          if (size < options.coarseTolerance) coarse = false;
          continue;
        }
        if (size < options.tolerance) {  // a translation-only template has converged
          converged = true;
          break;
        }
        continue;
      }
      // The translation is close: from the same sums, which are those of the affine warp with
      // A = 0, take the full affine step, and go on with the affine warp.
      affineStage = true;
    }
    // H^-1 steepest moves the pattern's warp towards the template; the template's own
    // Gauss-Newton step is its negative, and W <- W o W(step)^-1 (for a translation: t += delta).
    const Eigen::Matrix<double, 6, 1> delta =
        (coarse ? k.affineInverseHessian : t.affineInverseHessian) * steepest;
    warp.composeInverse(-delta, options.affineScale);
    if (!std::all_of(std::begin(warp.m), std::end(warp.m),
                     [](double value) { return std::isfinite(value); }))
      return failed(RoiOutcome::NonFinite);
    if (coarse) {  // the convergence test is the full passes'
      if (delta.cwiseAbs().maxCoeff() < options.coarseTolerance) coarse = false;
      continue;
    }
    if (delta.cwiseAbs().maxCoeff() < options.tolerance) {
      converged = true;
      break;
    }
  }
  // Near the solution the steps shrink fast (without noise each one squares the error); still
  // moving after this many steps means the iteration is not near one.
  if (!converged) return failed(RoiOutcome::NotConverged);
  if (!(std::hypot(warp.m[2] - startCol, warp.m[5] - startRow) <= options.maxTravel))
    return failed(RoiOutcome::Diverged);
  if (!(warp.largestDistortion() <= options.maxDistortion))
    return failed(RoiOutcome::DistortionLimit);
  summary.outcome = RoiOutcome::Converged;
  summary.distortion << warp.m[0] - 1, warp.m[1], warp.m[3], warp.m[4] - 1;
  return {warp.m[2], warp.m[5]};
}

void bandPassImage(const cv::Mat& image, double sigma, cv::Mat& filtered, cv::Mat& blurred) {
  cv::GaussianBlur(image, blurred, cv::Size(0, 0), sigma, sigma, cv::BORDER_REFLECT_101);
  cv::subtract(image, blurred, filtered);
}

void bandPassImage(const cv::Mat& image, double sigma, double lowPassSigma, cv::Mat& filtered,
                   cv::Mat& blurred) {
  if (!(lowPassSigma > 0) && !(sigma > 0)) {
    image.copyTo(filtered);  // no filter asked for
    return;
  }
  if (!(lowPassSigma > 0)) {
    bandPassImage(image, sigma, filtered, blurred);
    return;
  }
  cv::GaussianBlur(image, filtered, cv::Size(0, 0), lowPassSigma, lowPassSigma,
                   cv::BORDER_REFLECT_101);
  if (!(sigma > 0)) return;
  cv::GaussianBlur(image, blurred, cv::Size(0, 0), sigma, sigma, cv::BORDER_REFLECT_101);
  cv::subtract(filtered, blurred, filtered);
}

std::array<int, 3> boxWidths(double sigma) {
  // Three passes of width w have variance 3 (w^2 - 1) / 12; of the odd widths w, w or w + 2,
  // w + 2 near that w (near-equal widths keep the kernel close to a Gaussian) those whose summed
  // variance is nearest sigma^2.
  const double target = sigma * sigma;
  const int centre = std::max(1, 2 * static_cast<int>(std::sqrt(4 * target + 1) / 2) + 1);
  std::array<int, 3> best{1, 1, 1};
  double bestError = std::numeric_limits<double>::infinity();
  for (int a = std::max(1, centre - 4); a <= centre + 2; a += 2)
    for (int b = a; b <= a + 2; b += 2)
      for (int c = b; c <= a + 2; c += 2) {
        const double variance = (a * a - 1 + b * b - 1 + c * c - 1) / 12.0;
        const double error = std::abs(variance - target);
        if (error < bestError) {
          bestError = error;
          best = {a, b, c};
        }
      }
  return best;
}

namespace {

// Row (or column) index p of an image n long, reflected at the borders without repeating the
// edge pixel (OpenCV's BORDER_REFLECT_101: -1 -> 1, n -> n - 2), also for p more than n away.
inline int reflect101(int p, int n) {
  if (static_cast<unsigned>(p) < static_cast<unsigned>(n)) return p;
  if (n == 1) return 0;
  const int period = 2 * (n - 1);
  p %= period;
  if (p < 0) p += period;
  return p < n ? p : period - p;
}

// One pass of a normalised box filter of odd width down the columns of a float image: target row
// r is the mean of source rows r - h .. r + h (h = width / 2), rows outside 0 .. rows - 1 taken
// reflect-101. The running sum is kept per column in double (sum, columns long), as OpenCV's box
// filter keeps it for float images, so that adding and removing rows over hundreds of rows leaves
// no drift; every step adds one row and removes one, a loop over the columns that vectorises,
// walking the image row by row. source and target do not overlap.
HRSTRAIN_SIMD_CLONES
void boxPassDown(const float* source, size_t sourceStep, float* target, size_t targetStep,
                 int rows, int columns, int width, double* sum) {
  const int h = width / 2;
  const double scale = 1.0 / width;
  auto row = [&](int r) { return source + static_cast<size_t>(reflect101(r, rows)) * sourceStep; };
  {
    const float* first = row(-h);
#pragma omp simd
    for (int c = 0; c < columns; ++c) sum[c] = first[c];
  }
  for (int k = -h + 1; k <= h; ++k) {
    const float* line = row(k);
#pragma omp simd
    for (int c = 0; c < columns; ++c) sum[c] += line[c];
  }
  for (int r = 0; r < rows; ++r) {
    float* out = target + static_cast<size_t>(r) * targetStep;
    const float* entering = row(r + h + 1);
    const float* leaving = row(r - h);
#pragma omp simd
    for (int c = 0; c < columns; ++c) {
      out[c] = static_cast<float>(sum[c] * scale);
      sum[c] += static_cast<double>(entering[c]) - static_cast<double>(leaving[c]);
    }
  }
}

// Eight rows of an image side by side: element j of a Lanes is row j's pixel; a Sums holds four
// of them in double. GCC's vector extensions: each clone of the functions below maps them onto
// its own instruction set (the helpers are always inlined, so no vector crosses a call).
constexpr int LANES = 8;
typedef float Lanes __attribute__((vector_size(LANES * sizeof(float))));
// The double sums are held as two halves of four: a vector of eight doubles (64 bytes) is one
// AVX-512 register, but for AVX2 GCC keeps it on the stack, and a running sum that goes through
// memory on every step waits for its own store; two four-double vectors stay in registers.
typedef double Sums __attribute__((vector_size(LANES / 2 * sizeof(double))));
typedef float HalfLanes __attribute__((vector_size(LANES / 2 * sizeof(float))));
#define HRSTRAIN_INLINE inline __attribute__((always_inline))

HRSTRAIN_INLINE Lanes loadLanes(const float* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
HRSTRAIN_INLINE void storeLanes(float* p, Lanes v) { std::memcpy(p, &v, sizeof v); }
// Lanes 0-3 (half 0) or 4-7 (half 1) of the eight at p, as doubles.
HRSTRAIN_INLINE Sums widen(const float* p, int half) {
  HalfLanes v;
  std::memcpy(&v, p + half * (LANES / 2), sizeof v);
  return __builtin_convertvector(v, Sums);
}

// In-register transpose of an 8 x 8 block (v[i][j] -> v[j][i]): interleave pairs, then pairs of
// pairs, then halves.
HRSTRAIN_INLINE void transpose8(Lanes v[LANES]) {
  // __builtin_shufflevector (constant lane indices, 8 and up taking from the second vector):
  // GCC 12 and Clang both have it, so the sanitizer builds with Clang compile this too.
#define HRSTRAIN_LO1(a, b) __builtin_shufflevector(a, b, 0, 8, 1, 9, 4, 12, 5, 13)
#define HRSTRAIN_HI1(a, b) __builtin_shufflevector(a, b, 2, 10, 3, 11, 6, 14, 7, 15)
#define HRSTRAIN_LO2(a, b) __builtin_shufflevector(a, b, 0, 1, 8, 9, 4, 5, 12, 13)
#define HRSTRAIN_HI2(a, b) __builtin_shufflevector(a, b, 2, 3, 10, 11, 6, 7, 14, 15)
#define HRSTRAIN_LO4(a, b) __builtin_shufflevector(a, b, 0, 1, 2, 3, 8, 9, 10, 11)
#define HRSTRAIN_HI4(a, b) __builtin_shufflevector(a, b, 4, 5, 6, 7, 12, 13, 14, 15)
  Lanes t[LANES], s[LANES];
  for (int i = 0; i < LANES; i += 2) {
    t[i] = HRSTRAIN_LO1(v[i], v[i + 1]);
    t[i + 1] = HRSTRAIN_HI1(v[i], v[i + 1]);
  }
  for (int i = 0; i < LANES; i += 4) {
    s[i] = HRSTRAIN_LO2(t[i], t[i + 2]);
    s[i + 1] = HRSTRAIN_HI2(t[i], t[i + 2]);
    s[i + 2] = HRSTRAIN_LO2(t[i + 1], t[i + 3]);
    s[i + 3] = HRSTRAIN_HI2(t[i + 1], t[i + 3]);
  }
  for (int i = 0; i < 4; ++i) {
    v[i] = HRSTRAIN_LO4(s[i], s[i + 4]);
    v[i + 4] = HRSTRAIN_HI4(s[i], s[i + 4]);
  }
#undef HRSTRAIN_LO1
#undef HRSTRAIN_HI1
#undef HRSTRAIN_LO2
#undef HRSTRAIN_HI2
#undef HRSTRAIN_LO4
#undef HRSTRAIN_HI4
}

// One box pass along a strip of eight rows held transposed (strip[c * 8 + j] = row j, column c,
// columns long): the same running sum as boxPassDown, the eight rows' sums in one vector.
HRSTRAIN_INLINE void boxPassStrip(const float* source, float* target, int columns, int width) {
  const int h = width / 2;
  const double scale = 1.0 / width;
  auto at = [&](int c) { return source + static_cast<size_t>(reflect101(c, columns)) * LANES; };
  Sums sum0 = widen(at(-h), 0), sum1 = widen(at(-h), 1);
  for (int k = -h + 1; k <= h; ++k) {
    sum0 += widen(at(k), 0);
    sum1 += widen(at(k), 1);
  }
  // Away from the ends no index needs reflecting: columns h .. columns - h - 2.
  auto step = [&](int c, const float* entering, const float* leaving) {
    float* out = target + static_cast<size_t>(c) * LANES;
    const HalfLanes out0 = __builtin_convertvector(sum0 * scale, HalfLanes);
    const HalfLanes out1 = __builtin_convertvector(sum1 * scale, HalfLanes);
    std::memcpy(out, &out0, sizeof out0);
    std::memcpy(out + LANES / 2, &out1, sizeof out1);
    sum0 += widen(entering, 0) - widen(leaving, 0);
    sum1 += widen(entering, 1) - widen(leaving, 1);
  };
  const int interiorBegin = std::min(h, columns);
  const int interiorEnd = std::max(interiorBegin, columns - h - 1);
  int c = 0;
  for (; c < interiorBegin; ++c) step(c, at(c + h + 1), at(c - h));
  for (; c < interiorEnd; ++c)
    step(c, source + static_cast<size_t>(c + h + 1) * LANES,
         source + static_cast<size_t>(c - h) * LANES);
  for (; c < columns; ++c) step(c, at(c + h + 1), at(c - h));
}

// The three box passes along the rows of source (rows x columns, pitch sourceStep) into target,
// eight rows at a time: the strip is transposed into stripA (columns x 8, small enough to stay in
// the first-level cache), filtered back and forth with stripB, and transposed back. With minuend,
// target = minuend - the blur (the band-pass's subtraction, fused). A last strip of fewer than
// eight rows repeats its last row in the lanes it does not write back.
HRSTRAIN_SIMD_CLONES
void boxPassesAlongRows(const float* source, size_t sourceStep, float* target, size_t targetStep,
                        int rows, int columns, const std::array<int, 3>& widths,
                        const float* minuend, size_t minuendStep, float* stripA, float* stripB) {
  const int blocks = columns / LANES;
  for (int r0 = 0; r0 < rows; r0 += LANES) {
    const float* in[LANES];
    for (int j = 0; j < LANES; ++j)
      in[j] = source + static_cast<size_t>(std::min(r0 + j, rows - 1)) * sourceStep;
    for (int b = 0; b < blocks; ++b) {
      Lanes v[LANES];
      for (int j = 0; j < LANES; ++j) v[j] = loadLanes(in[j] + b * LANES);
      transpose8(v);
      for (int i = 0; i < LANES; ++i) storeLanes(stripA + static_cast<size_t>(b * LANES + i) * LANES, v[i]);
    }
    for (int c = blocks * LANES; c < columns; ++c)
      for (int j = 0; j < LANES; ++j) stripA[static_cast<size_t>(c) * LANES + j] = in[j][c];
    boxPassStrip(stripA, stripB, columns, widths[0]);
    boxPassStrip(stripB, stripA, columns, widths[1]);
    boxPassStrip(stripA, stripB, columns, widths[2]);
    const int valid = std::min(LANES, rows - r0);
    float* out[LANES];
    const float* m[LANES];
    for (int j = 0; j < valid; ++j) {
      out[j] = target + static_cast<size_t>(r0 + j) * targetStep;
      m[j] = minuend ? minuend + static_cast<size_t>(r0 + j) * minuendStep : nullptr;
    }
    for (int b = 0; b < blocks; ++b) {
      Lanes v[LANES];
      for (int i = 0; i < LANES; ++i)
        v[i] = loadLanes(stripB + static_cast<size_t>(b * LANES + i) * LANES);
      transpose8(v);
      for (int j = 0; j < valid; ++j)
        storeLanes(out[j] + b * LANES, minuend ? loadLanes(m[j] + b * LANES) - v[j] : v[j]);
    }
    for (int c = blocks * LANES; c < columns; ++c)
      for (int j = 0; j < valid; ++j) {
        const float value = stripB[static_cast<size_t>(c) * LANES + j];
        out[j][c] = minuend ? m[j][c] - value : value;
      }
  }
}

// The three box passes along both axes of a CV_32FC1 image: down the columns on the whole image
// (image -> a -> b -> a in scratch), then along the rows eight rows at a time into blurred, or
// with subtractFrom, subtractFrom - blur into blurred (the band-pass without a pass of its own).
// scratch holds the two images, the running sums and the two strips.
void boxBlurFloat(const cv::Mat& image, const std::array<int, 3>& widths, cv::Mat& blurred,
                  cv::Mat& scratch, const cv::Mat* subtractFrom) {
  const int rows = image.rows, columns = image.cols;
  const size_t pixels = static_cast<size_t>(rows) * columns;
  const size_t strip = static_cast<size_t>(columns) * LANES;
  // Floats: two images, two strips, and the double running sums (two floats each, aligned).
  scratch.create(1, static_cast<int>(2 * pixels + 2 * strip + 2 * columns + 2), CV_32FC1);
  float* a = scratch.ptr<float>(0);
  float* b = a + pixels;
  float* stripA = b + pixels;
  float* stripB = stripA + strip;
  double* sum = reinterpret_cast<double*>(
      (reinterpret_cast<uintptr_t>(stripB + strip) + alignof(double) - 1) &
      ~static_cast<uintptr_t>(alignof(double) - 1));
  boxPassDown(image.ptr<float>(0), image.step1(), a, columns, rows, columns, widths[0], sum);
  boxPassDown(a, columns, b, columns, rows, columns, widths[1], sum);
  boxPassDown(b, columns, a, columns, rows, columns, widths[2], sum);
  // image has been read whole: blurred may be image (or subtractFrom) itself, and create keeps
  // its storage when it has the size already. Each element of subtractFrom is read before the
  // same element of blurred is written.
  blurred.create(rows, columns, CV_32FC1);
  boxPassesAlongRows(a, columns, blurred.ptr<float>(0), blurred.step1(), rows, columns, widths,
                     subtractFrom ? subtractFrom->ptr<float>(0) : nullptr,
                     subtractFrom ? subtractFrom->step1() : 0, stripA, stripB);
}

}  // namespace

void boxBlur(const cv::Mat& image, const std::array<int, 3>& widths, cv::Mat& blurred,
             cv::Mat& scratch) {
  if (image.type() != CV_32FC1 || image.dims != 2 || image.empty()) {
    // Other types: OpenCV's filter (not on the registration's path).
    cv::blur(image, blurred, cv::Size(widths[0], widths[0]), cv::Point(-1, -1),
             cv::BORDER_REFLECT_101);
    cv::blur(blurred, scratch, cv::Size(widths[1], widths[1]), cv::Point(-1, -1),
             cv::BORDER_REFLECT_101);
    cv::blur(scratch, blurred, cv::Size(widths[2], widths[2]), cv::Point(-1, -1),
             cv::BORDER_REFLECT_101);
    return;
  }
  boxBlurFloat(image, widths, blurred, scratch, nullptr);
}

namespace {
// True when no pixel of a CV_32FC1 image is inf or NaN (exponent bits all set): adding one
// exponent step to the masked exponent then carries into the sign bit. Branch-free, vectorised.
bool allFinite(const cv::Mat& image) {
  uint32_t flags = 0;
  for (int r = 0; r < image.rows; ++r) {
    const float* row = image.ptr<float>(r);
    for (int c = 0; c < image.cols; ++c) {
      uint32_t bits;
      std::memcpy(&bits, row + c, sizeof bits);
      flags |= (bits & 0x7f800000u) + 0x00800000u;
    }
  }
  return (flags & 0x80000000u) == 0;
}
}  // namespace

void bandPassImage(const cv::Mat& image, const RegistrationOptions& options, cv::Mat& filtered,
                   cv::Mat& blurred, cv::Mat& scratch) {
  if (!options.bandPassBoxes || !(options.bandPassSigma > 0)) {
    bandPassImage(image, options.bandPassSigma, options.lowPassSigma, filtered, blurred);
    return;
  }
  // A box filter keeps running sums, so one NaN or inf pixel would spoil the rest of its row and
  // column. Such pixels (only in floating-point pattern files) are blurred as 0 instead and stay
  // NaN / inf in the result (image less its blur), so only the ROIs that hold them fail, as
  // without the band-pass. Rare: this path allocates.
  const std::array<int, 3> widths = boxWidths(options.bandPassSigma);
  const bool floatImage = image.type() == CV_32FC1 && image.dims == 2 && !image.empty();
  cv::Mat patched;
  if (floatImage && !allFinite(image)) {
    patched = image.clone();
    for (int r = 0; r < patched.rows; ++r) {
      float* row = patched.ptr<float>(r);
      for (int c = 0; c < patched.cols; ++c)
        if (!std::isfinite(row[c])) row[c] = 0;
    }
  }
  const cv::Mat& source = patched.empty() ? image : patched;
  if (floatImage && !(options.lowPassSigma > 0)) {
    // The usual case: image less its blur, the subtraction done as the blur is written out
    // (NaN and inf pixels of image stay so).
    boxBlurFloat(source, widths, filtered, scratch, &image);
    return;
  }
  boxBlur(source, widths, blurred, scratch);
  if (options.lowPassSigma > 0)
    cv::GaussianBlur(image, filtered, cv::Size(0, 0), options.lowPassSigma, options.lowPassSigma,
                     cv::BORDER_REFLECT_101);
  else
    image.copyTo(filtered);
  cv::subtract(filtered, blurred, filtered);
}

RegistrationOptions bandPassRegistrationOptions() {
  RegistrationOptions options;
  options.bandPassSigma = 8;
  options.bandPassBoxes = true;
  options.maxIterations = 40;
  return options;
}

RegistrationOptions registrationOptionsForRoiSize(const RegistrationOptions& options, int roiSize) {
  RegistrationOptions scaled = options;
  if (roiSize == FIXED_SIZE) return scaled;
  const double ratio = static_cast<double>(roiSize) / FIXED_SIZE;
  scaled.affineScale = options.affineScale * ratio;
  scaled.maxTravel = options.maxTravel * ratio;
  return scaled;
}

bool filtersImage(const RegistrationOptions& options) {
  return options.bandPassSigma > 0 || options.lowPassSigma > 0;
}

const cv::Mat& registrationImage(const cv::Mat& patternImage, const RoiRegistration& registration,
                                 RegistrationWorkspace& workspace) {
  const RegistrationOptions& options = registration.options();
  if (!filtersImage(options) || patternImage.type() != CV_32FC1) return patternImage;
  bandPassImage(patternImage, options, workspace.bandPassed, workspace.blurred,
                workspace.boxScratch);
  return workspace.bandPassed;
}

RoiShift measureRefinedRoiShift(const cv::Mat& patternImage, const RoiCorners& corners, int l,
                                const ReferenceSpectra& spectra,
                                CorrelationWorkspace& correlationWorkspace,
                                const RoiRegistration& registration,
                                RegistrationWorkspace& registrationWorkspace) {
  return measureRefinedRoiShift(patternImage, patternImage, corners, l, spectra,
                                correlationWorkspace, registration, registrationWorkspace);
}

RoiShift measureRefinedRoiShift(const cv::Mat& patternImage, const cv::Mat& registeredImage,
                                const RoiCorners& corners, int l, const ReferenceSpectra& spectra,
                                CorrelationWorkspace& correlationWorkspace,
                                const RoiRegistration& registration,
                                RegistrationWorkspace& registrationWorkspace) {
  const PeakLocation peak = correlateRoi(patternImage, corners, l, spectra, correlationWorkspace);
  RoiShift shift{NOT_A_NUMBER, NOT_A_NUMBER};
  if (peak.found) {
    shift = refineRoiShift(registeredImage, corners, l, registration, peakShiftCol(peak),
                           peakShiftRow(peak), registrationWorkspace);
  } else {
    registrationWorkspace.summary = RegistrationSummary();
    registrationWorkspace.summary.outcome = RoiOutcome::NoCorrelationPeak;
  }
  printRoiShift(shift);
  return shift;
}

RoiShift refineFromHalfResolutionStart(const cv::Mat& registeredImage, const RoiCorners& corners,
                                       int l, const HalfResolutionSpectra& halfSpectra,
                                       HalfResolutionWorkspace& halfWorkspace,
                                       const ReferenceSpectra& spectra,
                                       CorrelationWorkspace& correlationWorkspace,
                                       const RoiRegistration& registration,
                                       RegistrationWorkspace& registrationWorkspace) {
  RoiShift shift{NOT_A_NUMBER, NOT_A_NUMBER};
  const WholePixelShift start =
      halfResolutionShift(registeredImage, corners, l, halfSpectra, halfWorkspace);
  if (start.found) {
    shift = refineRoiShift(registeredImage, corners, l, registration, start.col, start.row,
                           registrationWorkspace);
    const RoiOutcome outcome = registrationWorkspace.summary.outcome;
    // Outcomes that no other start could change (the template's own, a caller's error) stand.
    if (outcome == RoiOutcome::Converged || outcome == RoiOutcome::UnusableTemplate ||
        outcome == RoiOutcome::IllConditioned || outcome == RoiOutcome::InvalidInput)
      return shift;
  }
  const PeakLocation peak =
      correlateRoiLean(registeredImage, corners, l, spectra, correlationWorkspace);
  if (!peak.found) {
    registrationWorkspace.summary = RegistrationSummary();
    registrationWorkspace.summary.outcome = RoiOutcome::NoCorrelationPeak;
    return RoiShift{NOT_A_NUMBER, NOT_A_NUMBER};
  }
  // The same start would fail the same way: that outcome stands.
  if (start.found && start.col == peakShiftCol(peak) && start.row == peakShiftRow(peak))
    return shift;
  return refineRoiShift(registeredImage, corners, l, registration, peakShiftCol(peak),
                        peakShiftRow(peak), registrationWorkspace);
}

}  // namespace hrstrain
