#include "correlation/registration.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <opencv2/core.hpp>

namespace hrstrain {
namespace {

constexpr int ROI_PIXELS = ROI_SIZE * ROI_SIZE;
constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();
// Rows of the horizontal pass: the ROI's 256 rows and the 4-tap filter's 1 + 2 extra rows.
constexpr int FILTERED_ROWS = ROI_SIZE + 3;
// A pattern ROI whose weighted variance is below this fraction of its weighted mean square is
// flat to rounding: its normalisation would divide noise by noise.
constexpr double FLAT_VARIANCE = 1e-12;

#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
#define HRSTRAIN_SIMD_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define HRSTRAIN_SIMD_CLONES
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

// Tukey window over 256 pixels: flat over the central half, a raised-cosine taper over the outer
// quarter on each side. The registration sees a uniform translation; a strained crystal moves
// the pattern slightly differently across the ROI, and the shift is wanted at the ROI centre,
// where the geometry places the ROI's direction. Tapering the rim to zero concentrates the
// estimate on the centre and keeps the criterion smooth when bands cross the ROI edge, while
// the flat core keeps the uniform weighting that is best against pixel noise.
std::vector<double> tukeyWindow() {
  std::vector<double> window(ROI_SIZE, 1.0);
  const double pi = 3.141592653589793;
  for (int i = 0; i < ROI_SIZE; ++i) {
    const double u = (i + 0.5) / ROI_SIZE;  // symmetric about the ROI centre 127.5
    const double edge = std::min(u, 1 - u);
    if (edge < REGISTRATION_TAPER / 2)
      window[i] = 0.5 * (1 - std::cos(2 * pi * edge / REGISTRATION_TAPER));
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
void buildTemplate(const cv::Mat& image, int x, int y, const std::vector<double>& window,
                   double windowSum, RoiRegistration::Template& t) {
  t.x = x;
  t.y = y;
  if (image.type() != CV_32FC1 || image.dims != 2 || x < 0 || y < 0 ||
      static_cast<long long>(x) + ROI_SIZE > image.cols ||
      static_cast<long long>(y) + ROI_SIZE > image.rows)
    return;

  // The ROI and its 1-pixel ring, reflect-101 only where the ring is outside the image.
  constexpr int P = ROI_SIZE + 2;
  std::vector<double> patch(static_cast<size_t>(P) * P);
  for (int i = 0; i < P; ++i) {
    const int row = cv::borderInterpolate(y - 1 + i, image.rows, cv::BORDER_REFLECT_101);
    const float* source = image.ptr<float>(row);
    for (int j = 0; j < P; ++j)
      patch[static_cast<size_t>(i) * P + j] =
          source[cv::borderInterpolate(x - 1 + j, image.cols, cv::BORDER_REFLECT_101)];
  }
  // Horizontal pass: smoothed rows and their x derivative, P rows x 256 columns.
  std::vector<double> smooth(static_cast<size_t>(P) * ROI_SIZE);
  std::vector<double> slope(static_cast<size_t>(P) * ROI_SIZE);
  for (int i = 0; i < P; ++i) {
    const double* p = &patch[static_cast<size_t>(i) * P];
    for (int c = 0; c < ROI_SIZE; ++c) {
      smooth[static_cast<size_t>(i) * ROI_SIZE + c] = (p[c] + 4 * p[c + 1] + p[c + 2]) / 6;
      slope[static_cast<size_t>(i) * ROI_SIZE + c] = 0.5 * (p[c + 2] - p[c]);
    }
  }
  std::vector<double> value(ROI_PIXELS), gradX(ROI_PIXELS), gradY(ROI_PIXELS);
  double weightedSum = 0;
  for (int r = 0; r < ROI_SIZE; ++r) {
    const double* s0 = &smooth[static_cast<size_t>(r) * ROI_SIZE];
    const double* s1 = s0 + ROI_SIZE;
    const double* s2 = s1 + ROI_SIZE;
    const double* d0 = &slope[static_cast<size_t>(r) * ROI_SIZE];
    const double* d1 = d0 + ROI_SIZE;
    const double* d2 = d1 + ROI_SIZE;
    for (int c = 0; c < ROI_SIZE; ++c) {
      const size_t i = static_cast<size_t>(r) * ROI_SIZE + c;
      value[i] = (s0[c] + 4 * s1[c] + s2[c]) / 6;
      gradX[i] = (d0[c] + 4 * d1[c] + d2[c]) / 6;
      gradY[i] = 0.5 * (s2[c] - s0[c]);
      weightedSum += window[r] * window[c] * value[i];
    }
  }
  const double mean = weightedSum / windowSum;

  t.zeroMean.resize(ROI_PIXELS);
  t.weightedGradX.resize(ROI_PIXELS);
  t.weightedGradY.resize(ROI_PIXELS);
  double normSquared = 0;
  double hxx = 0, hxy = 0, hyy = 0;
  t.gradSumX = t.gradSumY = t.gradTemplateX = t.gradTemplateY = 0;
  for (int r = 0; r < ROI_SIZE; ++r) {
    for (int c = 0; c < ROI_SIZE; ++c) {
      const size_t i = static_cast<size_t>(r) * ROI_SIZE + c;
      const double w = window[r] * window[c];
      const double f = value[i] - mean;
      t.zeroMean[i] = f;
      t.weightedGradX[i] = static_cast<float>(w * gradX[i]);
      t.weightedGradY[i] = static_cast<float>(w * gradY[i]);
      normSquared += w * f * f;
      hxx += w * gradX[i] * gradX[i];
      hxy += w * gradX[i] * gradY[i];
      hyy += w * gradY[i] * gradY[i];
      t.gradSumX += t.weightedGradX[i];
      t.gradSumY += t.weightedGradY[i];
      t.gradTemplateX += t.weightedGradX[i] * f;
      t.gradTemplateY += t.weightedGradY[i] * f;
    }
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
  hxx -= t.gradSumX * t.gradSumX / windowSum + t.gradTemplateX * t.gradTemplateX / normSquared;
  hxy -= t.gradSumX * t.gradSumY / windowSum + t.gradTemplateX * t.gradTemplateY / normSquared;
  hyy -= t.gradSumY * t.gradSumY / windowSum + t.gradTemplateY * t.gradTemplateY / normSquared;
  t.hessian << hxx, hxy, hxy, hyy;

  // Eigenvalues of the symmetric 2 x 2 Hessian: half-trace +- sqrt(half-trace^2 - det).
  const double halfTrace = 0.5 * (hxx + hyy);
  const double det = hxx * hyy - hxy * hxy;
  const double spread = std::sqrt(std::max(0.0, halfTrace * halfTrace - det));
  const double largest = halfTrace + spread;
  const double smallest = halfTrace - spread;
  if (!(t.norm > 0) || !std::isfinite(t.norm) || !std::isfinite(det) || !(largest > 0) ||
      !(smallest > REGISTRATION_MIN_CONDITION * largest))
    return;
  t.inverseHessian << hyy / det, -hxy / det, -hxy / det, hxx / det;
  t.usable = t.inverseHessian.allFinite();
}

// The four weighted sums of one iteration over the pattern's model on the shifted grid.
struct PassSums {
  double g = 0;       // sum w G
  double gg = 0;      // sum w G^2
  double gradXG = 0;  // sum w dF/dx G
  double gradYG = 0;  // sum w dF/dy G
};

// The per-iteration work: the pattern's B-spline model on the shifted ROI grid, as a separable
// 4-tap filter (rows first, into rowFiltered, then columns), fused with the sums. source points
// at the first pixel read (the ROI's top-left minus one row and one column), step is the image's
// row pitch in floats. Built a second time for AVX2 where the compiler can (chosen when the
// program loads, on the processor it runs on): the 4-wide double arithmetic makes the
// iteration about 2.5 times cheaper than the SSE2 baseline.
HRSTRAIN_SIMD_CLONES
PassSums sampleAndSum(const float* source, size_t step, const double* wx, const double* wy,
                      const float* weightedGradX, const float* weightedGradY,
                      const double* window, double* rowFiltered) {
  for (int rr = 0; rr < FILTERED_ROWS; ++rr) {
    const float* line = source + rr * step;
    double* target = rowFiltered + static_cast<size_t>(rr) * ROI_SIZE;
#pragma omp simd
    for (int c = 0; c < ROI_SIZE; ++c)
      target[c] = wx[0] * line[c] + wx[1] * line[c + 1] + wx[2] * line[c + 2] + wx[3] * line[c + 3];
  }
  PassSums sums;
  for (int r = 0; r < ROI_SIZE; ++r) {
    const double* t0 = rowFiltered + static_cast<size_t>(r) * ROI_SIZE;
    const double* t1 = t0 + ROI_SIZE;
    const double* t2 = t1 + ROI_SIZE;
    const double* t3 = t2 + ROI_SIZE;
    const float* gx = weightedGradX + static_cast<size_t>(r) * ROI_SIZE;
    const float* gy = weightedGradY + static_cast<size_t>(r) * ROI_SIZE;
    double rowG = 0, rowGG = 0, rowGradXG = 0, rowGradYG = 0;
#pragma omp simd reduction(+ : rowG, rowGG, rowGradXG, rowGradYG)
    for (int c = 0; c < ROI_SIZE; ++c) {
      const double g = wy[0] * t0[c] + wy[1] * t1[c] + wy[2] * t2[c] + wy[3] * t3[c];
      rowG += window[c] * g;
      rowGG += window[c] * g * g;
      rowGradXG += gx[c] * g;
      rowGradYG += gy[c] * g;
    }
    sums.g += window[r] * rowG;
    sums.gg += window[r] * rowGG;
    sums.gradXG += rowGradXG;
    sums.gradYG += rowGradYG;
  }
  return sums;
}

}  // namespace

RoiRegistration::RoiRegistration(const cv::Mat& referenceImage, const RoiCorners& corners)
    : window_(tukeyWindow()) {
  double columnSum = 0;
  for (double w : window_) columnSum += w;
  windowSum_ = columnSum * columnSum;
  templates_.resize(static_cast<size_t>(corners.rows()));
  for (Eigen::Index l = 0; l < corners.rows(); ++l)
    buildTemplate(referenceImage, corners(l, 0), corners(l, 1), window_, windowSum_,
                  templates_[static_cast<size_t>(l)]);
}

RegistrationWorkspace::RegistrationWorkspace()
    : rowFiltered(static_cast<size_t>(FILTERED_ROWS) * ROI_SIZE) {}

RoiShift refineRoiShift(const cv::Mat& patternImage, const RoiCorners& corners, int l,
                        const RoiRegistration& registration, int startCol, int startRow,
                        RegistrationWorkspace& workspace) {
  const RoiShift failed{NOT_A_NUMBER, NOT_A_NUMBER};
  if (l < 0 || l >= registration.count() || l >= corners.rows()) return failed;
  const RoiRegistration::Template& t = registration.roi(l);
  // The template must belong to this ROI: another corner table would register other content.
  if (!t.usable || corners(l, 0) != t.x || corners(l, 1) != t.y) return failed;
  if (patternImage.type() != CV_32FC1 || patternImage.dims != 2) return failed;
  if (workspace.rowFiltered.size() != static_cast<size_t>(FILTERED_ROWS) * ROI_SIZE)
    workspace.rowFiltered.assign(static_cast<size_t>(FILTERED_ROWS) * ROI_SIZE, 0.0);

  const std::vector<double>& window = registration.window();
  const double windowSum = registration.windowSum();
  double* rowFiltered = workspace.rowFiltered.data();

  // Current estimate (px, image frame): the pattern is sampled at ROI pixel + (shiftX, shiftY).
  workspace.iterations = 0;
  double shiftX = startCol;
  double shiftY = startRow;
  for (int iteration = 0; iteration < REGISTRATION_MAX_ITERATIONS; ++iteration) {
    // Farther than MAX_TRAVEL from the start is divergence; this also catches a NaN estimate.
    if (!(std::hypot(shiftX - startCol, shiftY - startRow) <= REGISTRATION_MAX_TRAVEL))
      return failed;
    workspace.iterations = iteration + 1;
    const double floorX = std::floor(shiftX);
    const double floorY = std::floor(shiftY);
    // Pixels read: columns x + floorX - 1 .. x + floorX + 257, rows likewise.
    const long long firstCol = static_cast<long long>(t.x) + static_cast<long long>(floorX) - 1;
    const long long firstRow = static_cast<long long>(t.y) + static_cast<long long>(floorY) - 1;
    if (firstCol < 0 || firstRow < 0 || firstCol + ROI_SIZE + 3 > patternImage.cols ||
        firstRow + FILTERED_ROWS > patternImage.rows)
      return failed;
    double wx[4], wy[4];
    splineWeights(shiftX - floorX, wx);
    splineWeights(shiftY - floorY, wy);

    const PassSums sums = sampleAndSum(
        patternImage.ptr<float>(static_cast<int>(firstRow)) + firstCol, patternImage.step1(), wx,
        wy, t.weightedGradX.data(), t.weightedGradY.data(), window.data(), rowFiltered);
    const double sumG = sums.g, sumGG = sums.gg, sumGradXG = sums.gradXG,
                 sumGradYG = sums.gradYG;

    // Zero-mean normalised residual e = (F - meanF) - s (G - meanG) with s = |F~| / |G~|, so a
    // constant offset or a positive scale of the pattern changes nothing. Gauss-Newton on the
    // template side: H delta = sum w grad F e; for a translation the inverse composition of the
    // warp update is a plain addition.
    const double meanG = sumG / windowSum;
    const double varianceG = sumGG - sumG * meanG;
    if (!(varianceG > FLAT_VARIANCE * sumGG) || !std::isfinite(varianceG)) return failed;
    const double scale = t.norm / std::sqrt(varianceG);
    const Eigen::Vector2d steepest(t.gradTemplateX - scale * (sumGradXG - meanG * t.gradSumX),
                                   t.gradTemplateY - scale * (sumGradYG - meanG * t.gradSumY));
    const Eigen::Vector2d delta = t.inverseHessian * steepest;
    shiftX += delta.x();
    shiftY += delta.y();
    if (!std::isfinite(shiftX) || !std::isfinite(shiftY)) return failed;
    if (delta.norm() < REGISTRATION_TOLERANCE) {
      if (!(std::hypot(shiftX - startCol, shiftY - startRow) <= REGISTRATION_MAX_TRAVEL))
        return failed;
      return {shiftX, shiftY};
    }
  }
  // Near the solution every step squares the error; still moving after this many steps means
  // the iteration is not near one.
  return failed;
}

RoiShift measureRefinedRoiShift(const cv::Mat& patternImage, const RoiCorners& corners, int l,
                                const ReferenceSpectra& spectra,
                                CorrelationWorkspace& correlationWorkspace,
                                const RoiRegistration& registration,
                                RegistrationWorkspace& registrationWorkspace) {
  const PeakLocation peak = correlateRoi(patternImage, corners, l, spectra, correlationWorkspace);
  RoiShift shift{NOT_A_NUMBER, NOT_A_NUMBER};
  if (peak.found)
    shift = refineRoiShift(patternImage, corners, l, registration, peakShiftCol(peak),
                           peakShiftRow(peak), registrationWorkspace);
  printRoiShift(shift);
  return shift;
}

}  // namespace hrstrain
