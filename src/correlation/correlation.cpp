#include "correlation/correlation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <new>
#include <stdexcept>
#include <string>

#include "common/console.h"
#include "common/simd_clones.h"

namespace hrstrain {

namespace {

// The positional programs' ROI: the loops whose rounding depends on their shape (reductions,
// vectorised products) keep a build for this size with its constants, so that its results stay
// those of the fixed-size code bit for bit; every other size runs the same loops with the size
// as a variable.
constexpr int FIXED_SIZE = LEGACY_ROI_SIZE;
constexpr int FIXED_SPECTRUM_COLUMNS = FIXED_SIZE / 2 + 1;  // 129
// correlateRoiLean's blocks of rows: whole blocks of the ROI (every supported size is a multiple
// of 16), each starting at a multiple of 64 bytes in the spectrum and the map (the alignment the
// block plans were made for): 16 rows of complex values or of doubles are a multiple of 64 bytes.
static_assert(MIN_ROI_SIZE % LEAN_ROW_BLOCK == 0, "the ROI is made of whole row blocks");
static_assert(LEAN_ROW_BLOCK * sizeof(fftw_complex) % 64 == 0 &&
                  LEAN_ROW_BLOCK * sizeof(double) % 64 == 0,
              "every row block is as aligned as the first");
constexpr int MAX_LEAN_BLOCKS = MAX_ROI_SIZE / LEAN_ROW_BLOCK;

void requireSupportedSize(int size) {
  if (!isSupportedRoiSize(size))
    throw std::invalid_argument("ROI size " + std::to_string(size) +
                                " px is not supported (a multiple of 16 from 32 to 1024 whose "
                                "quotient by 16 has no prime factor above 5)");
}

void freeBuffers(CorrelationWorkspace& w) {
  fftw_free(w.roiInput);
  fftw_free(w.patternSpectrum);
  fftw_free(w.crossSpectrum);
  fftw_free(w.correlationOutput);
  w.roiInput = nullptr;
  w.patternSpectrum = nullptr;
  w.crossSpectrum = nullptr;
  w.correlationOutput = nullptr;
}

// Destroys the plans (under the same process-wide lock as their making) and frees the buffers.
void release(CorrelationWorkspace& w) {
#pragma omp critical
  {
    for (fftw_plan* plan : {&w.forwardPlan, &w.inversePlan, &w.forwardRowsPlan,
                            &w.forwardColumnsPlan, &w.inverseColumnsPlan, &w.inverseRowsPlan}) {
      if (*plan) fftw_destroy_plan(*plan);
      *plan = nullptr;
    }
  }
  freeBuffers(w);
}

// True when ROI roi of corners, size x size px, lies completely inside image (image frame,
// pixels) and the image is a single-channel float image, i.e. when its view can be read.
bool roiInsideImage(const cv::Mat& image, const RoiCorners& corners, int roi, int size) {
  if (roi < 0 || roi >= corners.rows() || image.type() != CV_32FC1) return false;
  const long long x = corners(roi, 0);
  const long long y = corners(roi, 1);
  return x >= 0 && y >= 0 && x + size <= image.cols && y + size <= image.rows;
}

// ROI roi of image -> workspace.patternSpectrum: the ROI as doubles with its mean removed (so the
// correlation compares contrast, not brightness) in roiMatrix, copied into roiInput and
// transformed. False, with nothing transformed, when the ROI does not lie inside the image.
bool transformRoi(const cv::Mat& image, const RoiCorners& corners, int roi,
                  CorrelationWorkspace& w) {
  const int n = w.size;
  if (!roiInsideImage(image, corners, roi, n)) return false;
  w.roiMatrix.resize(n, n);  // no-op unless a caller changed its size
  const cv::Mat view = image(cv::Rect(corners(roi, 0), corners(roi, 1), n, n));
  // float -> double is exact, so this element loop is the plain conversion with scale 1.
  for (int r = 0; r < n; ++r) {
    const float* source = view.ptr<float>(r);
    double* target = w.roiMatrix.data() + static_cast<size_t>(r) * n;
    for (int c = 0; c < n; ++c) target[c] = source[c];
  }
  const int pixels = n * n;
  const double mean = w.roiMatrix.sum() / pixels;
  // Remove the mean and copy into the transform's own buffer in one pass.
  double* values = w.roiMatrix.data();
  double* input = w.roiInput;
  for (int i = 0; i < pixels; ++i) {
    const double centred = values[i] - mean;
    values[i] = centred;
    input[i] = centred;
  }
  fftw_execute(w.forwardPlan);
  return true;
}

// LEAN_ROW_BLOCK rows of n floats from first (rows stride floats apart) as doubles into
// input, row-major (float -> double is exact, so the loop's shape changes nothing). FixedN > 0:
// n is that constant (the 256 px ROI's loops, unrolled as the fixed-size code had them).
template <int FixedN>
inline __attribute__((always_inline)) void roiRowsToDoublesOf(const float* first, size_t stride,
                                                              int n, double* input) {
  const int N = FixedN > 0 ? FixedN : n;
  for (int r = 0; r < LEAN_ROW_BLOCK; ++r) {
    const float* source = first + r * stride;
    double* target = input + static_cast<size_t>(r) * N;
    for (int c = 0; c < N; ++c) target[c] = source[c];
  }
}

HRSTRAIN_SIMD_CLONES
void roiRowsToDoubles(const float* first, size_t stride, int n, double* input) {
  if (n == FIXED_SIZE)
    roiRowsToDoublesOf<FIXED_SIZE>(first, stride, n, input);
  else
    roiRowsToDoublesOf<0>(first, stride, n, input);
}

// Asks for the LEAN_ROW_BLOCK rows of n floats from first (rows stride floats apart) to be
// brought into the caches, one request per 64-byte line.
inline void prefetchRows(const float* first, size_t stride, int n) {
  for (int r = 0; r < LEAN_ROW_BLOCK; ++r) {
    const char* row = reinterpret_cast<const char*>(first + r * stride);
    for (size_t b = 0; b < n * sizeof(float); b += 64) __builtin_prefetch(row + b);
  }
}

// transformRoi for hrstrain-map, one pass over the ROI instead of four: the ROI as doubles
// straight into roiInput, transformed, and the zero-frequency term of the spectrum set to 0.
// Subtracting the mean changes only that term (a constant transforms to it alone), so this is the
// same spectrum up to rounding. Without the subtraction the rounding of the transform is relative
// to the ROI's full intensity rather than its contrast, a few times larger, still far below
// anything measured: on the silicon pattern the centroid shifts come out identical to
// transformRoi's, and on a generated scan the results differ by no more (6e-11 relative) than two
// runs of the unchanged program whose FFT plans FFTW_MEASURE picked differently. False, with
// nothing transformed, when the ROI does not lie inside the image.
bool transformRoiLean(const cv::Mat& image, const RoiCorners& corners, int roi,
                      CorrelationWorkspace& w) {
  const int n = w.size;
  const int columns = spectrumColumns(n);
  if (!roiInsideImage(image, corners, roi, n)) return false;
  // The rows of the 2-D transform block by block, each block converted to doubles just before:
  // the block stays in the first-level cache between its conversion and its transform, where the
  // whole ROI as doubles (512 KB) would go out to the second- or third-level cache and back. The
  // columns follow as the 2-D plan does them; the spectrum is the 2-D plan's up to rounding.
  const float* first = image.ptr<float>(corners(roi, 1)) + corners(roi, 0);
  const size_t stride = image.step1();
  for (int r = 0; r < n; r += LEAN_ROW_BLOCK) {
    roiRowsToDoubles(first + r * stride, stride, n, w.roiInput);
    // The next block's rows asked for now, so that they come in from the outer caches while this
    // block is transformed: 16 short rows a pattern row apart are not a stream the processor's
    // own prefetching follows.
    if (r + LEAN_ROW_BLOCK < n) prefetchRows(first + (r + LEAN_ROW_BLOCK) * stride, stride, n);
    fftw_execute_dft_r2c(w.forwardRowsPlan, w.roiInput,
                         w.patternSpectrum + static_cast<size_t>(r) * columns);
  }
  fftw_execute(w.forwardColumnsPlan);
  w.patternSpectrum[0][0] = 0;
  w.patternSpectrum[0][1] = 0;
  return true;
}

// crossSpectrum = s * R * conj(P) with s = (-1)^(m + n): the product is the spectrum of the
// circular cross-correlation, and the alternating sign moves its zero displacement from map
// cell (0, 0) to the centre (Rows / 2, Rows / 2), (128, 128) for a 256 px ROI. Multiplying by
// s = +-1 is exact, so it is applied as a sign choice per element; the arithmetic is otherwise
// exactly s * (Re R Re P + Im P Im R) and s * (Re P Im R - Im P Re R).
// Rows x SpectrumColumns complex values (Rows even, SpectrumColumns odd: the spectrum of a real
// transform whose size is a multiple of 4); FixedRows > 0 fixes Rows (and SpectrumColumns =
// Rows / 2 + 1) at compile time, as the fixed-size code had it, 0 takes rows from the argument.
// cross may be pattern: every element's inputs are read before it is written. Always inlined, so
// that each caller's build (a clone for wider vectors, or the baseline) vectorises it for its own
// target.
template <int FixedRows>
inline __attribute__((always_inline)) void buildCrossSpectrum(const std::complex<double>* reference,
                                                              const fftw_complex* pattern,
                                                              fftw_complex* cross, int rows) {
  static_assert(FixedRows % 4 == 0, "spectrum of a transform whose size is a multiple of 4");
  const int Rows = FixedRows > 0 ? FixedRows : rows;
  const int SpectrumColumns = Rows / 2 + 1;
  const double* ref = reinterpret_cast<const double*>(reference);
  const double* pat = &pattern[0][0];
  double* out = &cross[0][0];
  for (int m = 0; m < Rows; ++m) {
    const double rowSign = (m & 1) ? -1.0 : 1.0;
    const size_t rowStart = static_cast<size_t>(m) * SpectrumColumns * 2;
    const double* R = ref + rowStart;
    const double* P = pat + rowStart;
    double* X = out + rowStart;
    // SpectrumColumns is odd: pairs (even n, odd n), then the last, even column.
    for (int n = 0; n + 1 < SpectrumColumns; n += 2) {
      const double reR0 = R[2 * n], imR0 = R[2 * n + 1];
      const double reP0 = P[2 * n], imP0 = P[2 * n + 1];
      const double reR1 = R[2 * n + 2], imR1 = R[2 * n + 3];
      const double reP1 = P[2 * n + 2], imP1 = P[2 * n + 3];
      X[2 * n] = rowSign * (reR0 * reP0 + imP0 * imR0);
      X[2 * n + 1] = rowSign * (reP0 * imR0 - imP0 * reR0);
      X[2 * n + 2] = -rowSign * (reR1 * reP1 + imP1 * imR1);
      X[2 * n + 3] = -rowSign * (reP1 * imR1 - imP1 * reR1);
    }
    const int n = SpectrumColumns - 1;
    const double reR = R[2 * n], imR = R[2 * n + 1];
    const double reP = P[2 * n], imP = P[2 * n + 1];
    X[2 * n] = rowSign * (reR * reP + imP * imR);
    X[2 * n + 1] = rowSign * (reP * imR - imP * reR);
  }
}

// buildCrossSpectrum of rows x (rows / 2 + 1) values: the compile-time build when rows is
// FixedRows, the general one otherwise (inlined into each caller's build, as above).
template <int FixedRows>
inline __attribute__((always_inline)) void buildCrossSpectrumAt(
    const std::complex<double>* reference, const fftw_complex* pattern, fftw_complex* cross,
    int rows) {
  if (rows == FixedRows)
    buildCrossSpectrum<FixedRows>(reference, pattern, cross, rows);
  else
    buildCrossSpectrum<0>(reference, pattern, cross, rows);
}

// hrstrain-map's cross spectra: the same products, built for the wider vector units too (where
// a clone contracts a product and a sum into one fused multiply-add, the map moves by rounding).
HRSTRAIN_SIMD_CLONES
void buildCrossSpectrumLean(const std::complex<double>* reference, const fftw_complex* pattern,
                            fftw_complex* cross, int rows) {
  buildCrossSpectrumAt<FIXED_SIZE>(reference, pattern, cross, rows);
}

HRSTRAIN_SIMD_CLONES
void buildHalfCrossSpectrum(const std::complex<double>* reference, const fftw_complex* pattern,
                            fftw_complex* cross, int rows) {
  buildCrossSpectrumAt<FIXED_SIZE / 2>(reference, pattern, cross, rows);
}

// The plain correlation's cross spectrum (baseline build only).
void buildCrossSpectrumPlain(const std::complex<double>* reference, const fftw_complex* pattern,
                             fftw_complex* cross, int rows) {
  buildCrossSpectrumAt<FIXED_SIZE>(reference, pattern, cross, rows);
}

// Two doubles as one value of GCC's vector extension: one SSE2 register, which every x86-64
// build has (wider vectors would be split into scalar moves by the baseline build, which the
// specified programs run).
typedef double Double2 __attribute__((vector_size(2 * sizeof(double))));

// Largest value of v[first..end) above floor, ignoring NaN (a NaN never compares greater);
// floor itself when there is none. Eight independent running maxima in four vectors keep the
// loop free of branches and of a single dependency chain. Written on vectors because the scalar
// form "m = v > m ? v : m" stays scalar: a float comparison may raise the invalid-operation flag,
// which the compiler keeps in program order, so it does not vectorise a loop holding one. The
// maximum does not depend on the order in which the values are compared, so every build finds
// the same value.
inline __attribute__((always_inline)) double rowMaximum(const double* v, Eigen::Index first,
                                                        Eigen::Index end, double floor) {
  Double2 m0 = {floor, floor};
  Double2 m1 = m0, m2 = m0, m3 = m0;
  Eigen::Index c = first;
  for (; c + 8 <= end; c += 8) {
    Double2 a, b, d, e;
    std::memcpy(&a, v + c, sizeof a);
    std::memcpy(&b, v + c + 2, sizeof b);
    std::memcpy(&d, v + c + 4, sizeof d);
    std::memcpy(&e, v + c + 6, sizeof e);
    m0 = a > m0 ? a : m0;
    m1 = b > m1 ? b : m1;
    m2 = d > m2 ? d : m2;
    m3 = e > m3 ? e : m3;
  }
  double m = floor;
  for (; c < end; ++c) m = v[c] > m ? v[c] : m;
  m0 = m1 > m0 ? m1 : m0;
  m2 = m3 > m2 ? m3 : m2;
  m0 = m2 > m0 ? m2 : m0;
  m = m0[0] > m ? m0[0] : m;
  return m0[1] > m ? m0[1] : m;
}

// The scan "best = 0; take every value strictly greater than best, row by row" ends on the
// first cell, in row-major order, that holds the window's largest value above 0. It is found in
// two steps: the first row whose maximum beats every earlier row's (considerRow, called for the
// rows in order), then the first cell of that row holding the maximum (locatePeakColumn).
inline __attribute__((always_inline)) void considerRow(const double* row, Eigen::Index r,
                                                       Eigen::Index colFirst, Eigen::Index colEnd,
                                                       double& best, PeakLocation& peak) {
  const double rowBest = rowMaximum(row, colFirst, colEnd, best);
  if (rowBest > best) {
    best = rowBest;
    peak.found = true;
    peak.row = static_cast<int>(r);
  }
}

void locatePeakColumn(const double* peakRow, Eigen::Index colFirst, Eigen::Index colEnd,
                      double best, PeakLocation& peak) {
  if (!peak.found) return;
  Eigen::Index c = colFirst;
  while (c + 1 < colEnd && peakRow[c] != best) ++c;
  peak.col = static_cast<int>(c);
}

}  // namespace

CorrelationWindow correlationWindow(int roiSize) {
  CorrelationWindow w;
  if (roiSize == FIXED_SIZE) return w;  // 7, 250, 15
  w.searchFirst = std::max(2, static_cast<int>(std::lround(7.0 * roiSize / FIXED_SIZE)));
  w.searchEnd = roiSize - w.searchFirst + 1;
  w.centroidHalfWidth = std::max(2, static_cast<int>(std::lround(15.0 * roiSize / FIXED_SIZE)));
  return w;
}

CorrelationWorkspace::CorrelationWorkspace(int roiSize) {
  requireSupportedSize(roiSize);
  size = roiSize;
  window = correlationWindow(roiSize);
  const int n = roiSize;
  const int columns = spectrumColumns(n);
  const size_t pixels = static_cast<size_t>(n) * n;
  roiInput = static_cast<double*>(fftw_malloc(sizeof(double) * pixels));
  patternSpectrum = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * spectrumSize(n)));
  crossSpectrum = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * spectrumSize(n)));
  correlationOutput = static_cast<double*>(fftw_malloc(sizeof(double) * pixels));
  if (!roiInput || !patternSpectrum || !crossSpectrum || !correlationOutput) {
    freeBuffers(*this);
    throw std::bad_alloc();
  }
  // The FFTW planner keeps global state and is not thread-safe: every plan is made and destroyed
  // under the one unnamed critical section of the process. FFTW_MEASURE overwrites the buffers
  // while it times candidate algorithms, so no data may be placed before this point.
#pragma omp critical
  {
    forwardPlan = fftw_plan_dft_r2c_2d(n, n, roiInput, patternSpectrum, FFTW_MEASURE);
    inversePlan = fftw_plan_dft_c2r_2d(n, n, crossSpectrum, correlationOutput, FFTW_MEASURE);
    // The halves: LEAN_ROW_BLOCK rows of n reals <-> n / 2 + 1 complex values, and n / 2 + 1
    // columns of n complex values at a stride of n / 2 + 1. Executed on other blocks of the same
    // arrays, whose alignment is the planned one (a block is LEAN_ROW_BLOCK * (n / 2 + 1) * 16
    // bytes further on).
    const int lengths[1] = {n};
    forwardRowsPlan = fftw_plan_many_dft_r2c(1, lengths, LEAN_ROW_BLOCK, roiInput, nullptr, 1, n,
                                             patternSpectrum, nullptr, 1, columns, FFTW_MEASURE);
    forwardColumnsPlan =
        fftw_plan_many_dft(1, lengths, columns, patternSpectrum, nullptr, columns, 1,
                           patternSpectrum, nullptr, columns, 1, FFTW_FORWARD, FFTW_MEASURE);
    inverseColumnsPlan =
        fftw_plan_many_dft(1, lengths, columns, patternSpectrum, nullptr, columns, 1,
                           patternSpectrum, nullptr, columns, 1, FFTW_BACKWARD, FFTW_MEASURE);
    inverseRowsPlan =
        fftw_plan_many_dft_c2r(1, lengths, LEAN_ROW_BLOCK, patternSpectrum, nullptr, 1, columns,
                               correlationOutput, nullptr, 1, n, FFTW_MEASURE);
  }
  if (!forwardPlan || !inversePlan || !forwardRowsPlan || !forwardColumnsPlan ||
      !inverseColumnsPlan || !inverseRowsPlan) {
    release(*this);
    throw std::runtime_error("FFTW could not plan the " + std::to_string(n) + " x " +
                             std::to_string(n) + " transforms");
  }
  roiMatrix.setZero(n, n);
  correlationMap.setZero(n, n);
}

CorrelationWorkspace::~CorrelationWorkspace() { release(*this); }

void computeReferenceSpectrum(const cv::Mat& referenceImage, const RoiCorners& corners, int roi,
                              ReferenceSpectra& spectra, CorrelationWorkspace& workspace) {
  // A ROI outside the image leaves its spectrum as it is (zero-filled when the table was made),
  // so every later correlation with it finds no peak.
  if (roi >= spectra.count() || spectra.roiSize() != workspace.size ||
      !transformRoi(referenceImage, corners, roi, workspace))
    return;
  std::memcpy(static_cast<void*>(spectra.spectrum(roi)), workspace.patternSpectrum,
              sizeof(fftw_complex) * spectrumSize(workspace.size));
}

PeakLocation findCorrelationPeak(const RowMatrixXd& map) {
  PeakLocation peak;
  peak.centre = static_cast<int>(map.rows() / 2);
  const CorrelationWindow window = correlationWindow(static_cast<int>(map.rows()));
  double best = 0;
  const Eigen::Index rowEnd = std::min<Eigen::Index>(window.searchEnd, map.rows());
  const Eigen::Index colEnd = std::min<Eigen::Index>(window.searchEnd, map.cols());
  for (Eigen::Index r = window.searchFirst; r < rowEnd; ++r) {
    considerRow(map.data() + r * map.cols(), r, window.searchFirst, colEnd, best, peak);
  }
  locatePeakColumn(map.data() + static_cast<Eigen::Index>(peak.row) * map.cols(),
                   window.searchFirst, colEnd, best, peak);
  return peak;
}

namespace {

// centroidShift on a row-major map of rows x cols values at data (a square map of a ROI's
// size: its centre and centroid window are those of rows).
RoiShift centroidShiftOf(const double* data, Eigen::Index rows, Eigen::Index cols,
                         const PeakLocation& peak) {
  constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
  if (!peak.found) return {notANumber, notANumber};
  const int halfWidth = correlationWindow(static_cast<int>(rows)).centroidHalfWidth;
  const double centre = static_cast<double>(rows / 2);
  // The window is clipped to the map: near an edge only the cells that exist are summed.
  const Eigen::Index firstRow = std::max<Eigen::Index>(0, peak.row - halfWidth);
  const Eigen::Index lastRow = std::min<Eigen::Index>(rows - 1, peak.row + halfWidth);
  const Eigen::Index firstCol = std::max<Eigen::Index>(0, peak.col - halfWidth);
  const Eigen::Index lastCol = std::min<Eigen::Index>(cols - 1, peak.col + halfWidth);
  double sumCol = 0;
  double sumRow = 0;
  double sumWeight = 0;
  for (Eigen::Index r = firstRow; r <= lastRow; ++r) {
    const double* row = data + r * cols;
    for (Eigen::Index c = firstCol; c <= lastCol; ++c) {
      // Squared: a strong anti-correlation pulls the centroid like a correlation of equal size.
      const double weight = row[c] * row[c];
      sumCol += static_cast<double>(c) * weight;
      sumRow += static_cast<double>(r) * weight;
      sumWeight += weight;
    }
  }
  RoiShift shift;
  shift.shiftCol = centre - sumCol / sumWeight;
  shift.shiftRow = centre - sumRow / sumWeight;
  // A peak too small to square (underflow) or too large (overflow) gives 0/0 or inf/inf; report
  // it as the same quiet NaN as a missing peak.
  if (std::isnan(shift.shiftCol) || std::isnan(shift.shiftRow)) return {notANumber, notANumber};
  return shift;
}

}  // namespace

RoiShift centroidShift(const RowMatrixXd& map, const PeakLocation& peak) {
  return centroidShiftOf(map.data(), map.rows(), map.cols(), peak);
}

PeakLocation correlateRoi(const cv::Mat& patternImage, const RoiCorners& corners, int roi,
                          const ReferenceSpectra& spectra, CorrelationWorkspace& workspace) {
  const int n = workspace.size;
  PeakLocation peak;
  peak.centre = n / 2;
  if (roi >= spectra.count() || spectra.roiSize() != n ||
      !transformRoi(patternImage, corners, roi, workspace)) {
    return peak;
  }
  buildCrossSpectrumPlain(spectra.spectrum(roi), workspace.patternSpectrum, workspace.crossSpectrum,
                          n);
  fftw_execute(workspace.inversePlan);
  workspace.correlationMap.resize(n, n);  // no-op unless a caller changed its size
  // Copy the map row by row and search each row while it is still in the first-level cache;
  // same result as findCorrelationPeak on the finished map.
  const CorrelationWindow& window = workspace.window;
  double best = 0;
  double* map = workspace.correlationMap.data();
  for (int r = 0; r < n; ++r) {
    double* row = map + static_cast<size_t>(r) * n;
    std::memcpy(row, workspace.correlationOutput + static_cast<size_t>(r) * n, sizeof(double) * n);
    if (r >= window.searchFirst && r < window.searchEnd) {
      considerRow(row, r, window.searchFirst, window.searchEnd, best, peak);
    }
  }
  locatePeakColumn(map + static_cast<size_t>(peak.row) * n, window.searchFirst, window.searchEnd,
                   best, peak);
  return peak;
}

namespace {

// The same row-by-row search as correlateRoi's over the rows [rowBegin, rowEnd) of an n x n map
// (those of them inside the search window), carrying best and peak from the rows before;
// comparisons only, so every clone finds the same cell. AnyOrder: for rows taken out of order, a
// row's maximum above 0 replaces the peak when it is larger than best, or equal to it and the
// row comes before the peak's, so that the rows give the same peak in any order as in row-major
// order (the column is located afterwards). FixedN > 0: the map and its window are those of that
// size (constants, as the fixed-size code had them).
template <int FixedN, bool AnyOrder>
inline __attribute__((always_inline)) void searchPeakRowsOf(const double* map, int n,
                                                            const CorrelationWindow& window,
                                                            int rowBegin, int rowEnd, double& best,
                                                            PeakLocation& peak) {
  constexpr CorrelationWindow fixedWindow;  // 256 px: 7, 250, 15
  const int N = FixedN > 0 ? FixedN : n;
  const int searchFirst = FixedN > 0 ? fixedWindow.searchFirst : window.searchFirst;
  const int searchEnd = FixedN > 0 ? fixedWindow.searchEnd : window.searchEnd;
  const int first = std::max(rowBegin, searchFirst);
  const int end = std::min(rowEnd, searchEnd);
  for (int r = first; r < end; ++r) {
    const double* row = map + static_cast<size_t>(r) * N;
    if constexpr (AnyOrder) {
      const double rowBest = rowMaximum(row, searchFirst, searchEnd, 0);
      if (rowBest > best || (rowBest == best && peak.found && r < peak.row)) {
        best = rowBest;
        peak.found = true;
        peak.row = r;
      }
    } else {
      considerRow(row, r, searchFirst, searchEnd, best, peak);
    }
  }
}

HRSTRAIN_SIMD_CLONES
void searchPeakRows(const double* map, int n, const CorrelationWindow& window, int rowBegin,
                    int rowEnd, bool anyOrder, double& best, PeakLocation& peak) {
  if (n == FIXED_SIZE) {
    if (anyOrder)
      searchPeakRowsOf<FIXED_SIZE, true>(map, n, window, rowBegin, rowEnd, best, peak);
    else
      searchPeakRowsOf<FIXED_SIZE, false>(map, n, window, rowBegin, rowEnd, best, peak);
  } else if (anyOrder) {
    searchPeakRowsOf<0, true>(map, n, window, rowBegin, rowEnd, best, peak);
  } else {
    searchPeakRowsOf<0, false>(map, n, window, rowBegin, rowEnd, best, peak);
  }
}

// Relative margin of the bound below: a block is left out only when its bound, times 1 + this,
// is below the best value found. The bound is exact arithmetic's; the transform's rounding (a
// few 1e-15 of the bound for 8 butterfly stages at 256) and the bound's own (a sum of n
// magnitudes, about 1e-14) lie far below it.
constexpr double PRUNE_MARGIN = 1e-9;

// Upper bound of |value| over the n map values that the inverse row transform makes of one row
// of the half spectrum after the column transform (K = n / 2 + 1 complex values Y_0 .. Y_{K-1}).
// The row is Y_0 + (-1)^j Y_{K-1} + 2 Re sum_{k=1..K-2} Y_k exp(2 pi i k j / n) (the inverse of a
// real row's half spectrum; the transform reads only the real parts of Y_0 and Y_{K-1}), so by
// the triangle inequality no value exceeds |Y_0| + |Y_{K-1}| + 2 sum_{k=1..K-2} |Y_k|. Each |Y_k|
// is bounded without a square root by max + (sqrt(2) - 1) min of |Re Y_k| and |Im Y_k| (the chord
// of the convex sqrt(1 + t^2), t = min / max, between t = 0 and 1), at most 8 % above it;
// |Re| + |Im|, up to 41 % above, leaves too many rows of a real pattern's map above its peak.
constexpr double CHORD_SLOPE = 0.41421356237309505;  // sqrt(2) - 1 (its rounding: see PRUNE_MARGIN)

inline __attribute__((always_inline)) double magnitudeBound(double re, double im) {
  const double a = std::fabs(re), b = std::fabs(im);
  // The larger and the smaller chosen by comparing the bits as integers, which order as the
  // values for numbers without sign (a float comparison, which may raise the invalid-operation
  // flag, would keep the loop scalar). A NaN's bits are above infinity's: the bound is NaN.
  int64_t ia, ib;
  std::memcpy(&ia, &a, sizeof ia);
  std::memcpy(&ib, &b, sizeof ib);
  const double big = ia > ib ? a : b;
  const double small = ia > ib ? b : a;
  return big + CHORD_SLOPE * small;
}

// The bound's sum over a row of columns values; FixedColumns > 0 fixes the count at compile time
// (the 256 px ROI's reduction, as the fixed-size code summed it).
template <int FixedColumns>
inline __attribute__((always_inline)) double inverseRowBoundOf(const fftw_complex* row,
                                                               int columns) {
  const int K = FixedColumns > 0 ? FixedColumns : columns;
  double inner = 0;
#pragma omp simd reduction(+ : inner)
  for (int k = 1; k < K - 1; ++k) inner += magnitudeBound(row[k][0], row[k][1]);
  return 2 * inner + magnitudeBound(row[0][0], row[0][1]) +
         magnitudeBound(row[K - 1][0], row[K - 1][1]);
}

HRSTRAIN_SIMD_CLONES
double inverseRowBound(const fftw_complex* row, int columns) {
  if (columns == FIXED_SPECTRUM_COLUMNS)
    return inverseRowBoundOf<FIXED_SPECTRUM_COLUMNS>(row, columns);
  return inverseRowBoundOf<0>(row, columns);
}

// The largest bound of block b's rows inside the search window (only they can hold the peak);
// +inf when one is not finite (NaN in the spectrum: the block is then never left out).
double blockBound(const CorrelationWorkspace& w, int b) {
  const int columns = spectrumColumns(w.size);
  const int first = std::max(b * LEAN_ROW_BLOCK, w.window.searchFirst);
  const int end = std::min((b + 1) * LEAN_ROW_BLOCK, w.window.searchEnd);
  double bound = 0;
  for (int r = first; r < end; ++r) {
    const double u = inverseRowBound(w.patternSpectrum + static_cast<size_t>(r) * columns, columns);
    if (!(u <= std::numeric_limits<double>::max())) return std::numeric_limits<double>::infinity();
    bound = std::max(bound, u);
  }
  return bound;
}

void invertBlock(CorrelationWorkspace& w, int b) {
  const size_t r = static_cast<size_t>(b) * LEAN_ROW_BLOCK;
  fftw_execute_dft_c2r(w.inverseRowsPlan, w.patternSpectrum + r * spectrumColumns(w.size),
                       w.correlationOutput + r * w.size);
  ++w.invertedBlocks;
}

// The inverse transform and the peak search. The columns are transformed back whole; then, of
// the n / 16 blocks of rows, only those that can hold the peak, or hold a row of its centroid
// window, are transformed back. Every row's values are bounded before its transform
// (inverseRowBound); the blocks go in the order of their bounds, largest first, and once a
// block's bound is below the best value found, it and all that follow are left out: none of
// their values could reach that value, let alone the peak. On a correlated 256 px ROI the peak's
// block comes first and the rest fall below it, so 2 - 3 blocks of 16 are transformed back
// (their rows are searched while in the first-level cache); on an uncorrelated one, more. The
// search is the row-major rule of findCorrelationPeak (the first cell holding the window's
// largest value above 0) with the rows taken out of order: a row replaces the peak's when its
// maximum is larger, or equal and the row comes first. Every value searched, the peak and the
// centroid window's values are those of the whole transform, bit for bit: each block's transform
// reads only its own rows. With w.pruneInverse false every block is transformed back and
// searched in order.
PeakLocation inverseTransformAndSearch(CorrelationWorkspace& w) {
  const int n = w.size;
  const int blocks = n / LEAN_ROW_BLOCK;
  const CorrelationWindow& window = w.window;
  PeakLocation peak;
  peak.centre = n / 2;
  double best = 0;
  w.invertedBlocks = 0;
  fftw_execute(w.inverseColumnsPlan);
  if (!w.pruneInverse) {
    for (int b = 0; b < blocks; ++b) {
      invertBlock(w, b);
      searchPeakRows(w.correlationOutput, n, window, b * LEAN_ROW_BLOCK, (b + 1) * LEAN_ROW_BLOCK,
                     false, best, peak);
    }
    locatePeakColumn(w.correlationOutput + static_cast<size_t>(peak.row) * n, window.searchFirst,
                     window.searchEnd, best, peak);
    return peak;
  }
  double bound[MAX_LEAN_BLOCKS];
  int order[MAX_LEAN_BLOCKS];
  bool inverted[MAX_LEAN_BLOCKS] = {};
  for (int b = 0; b < blocks; ++b) {
    bound[b] = blockBound(w, b);
    order[b] = b;
  }
  // Largest bound first (at most 64 values: insertion sort; equal bounds keep the blocks' order).
  for (int i = 1; i < blocks; ++i)
    for (int j = i; j > 0 && bound[order[j]] > bound[order[j - 1]]; --j)
      std::swap(order[j], order[j - 1]);
  for (int i = 0; i < blocks; ++i) {
    const int b = order[i];
    if (bound[b] * (1 + PRUNE_MARGIN) < best) break;
    invertBlock(w, b);
    inverted[b] = true;
    searchPeakRows(w.correlationOutput, n, window, b * LEAN_ROW_BLOCK, (b + 1) * LEAN_ROW_BLOCK,
                   true, best, peak);
  }
  if (peak.found) {
    // The centroid window's rows (clipped to the map, as centroidShiftOf reads them).
    const int firstBlock = std::max(0, peak.row - window.centroidHalfWidth) / LEAN_ROW_BLOCK;
    const int lastBlock = std::min(n - 1, peak.row + window.centroidHalfWidth) / LEAN_ROW_BLOCK;
    for (int b = firstBlock; b <= lastBlock; ++b)
      if (!inverted[b]) invertBlock(w, b);
  }
  locatePeakColumn(w.correlationOutput + static_cast<size_t>(peak.row) * n, window.searchFirst,
                   window.searchEnd, best, peak);
  return peak;
}

}  // namespace

void executeLeanForwardTransform(CorrelationWorkspace& w) {
  const int columns = spectrumColumns(w.size);
  for (int r = 0; r < w.size; r += LEAN_ROW_BLOCK)
    fftw_execute_dft_r2c(w.forwardRowsPlan, w.roiInput,
                         w.patternSpectrum + static_cast<size_t>(r) * columns);
  fftw_execute(w.forwardColumnsPlan);
}

void executeLeanInverseTransform(CorrelationWorkspace& w) {
  w.invertedBlocks = 0;
  fftw_execute(w.inverseColumnsPlan);
  for (int b = 0; b < w.size / LEAN_ROW_BLOCK; ++b) invertBlock(w, b);
}

PeakLocation correlateRoiLean(const cv::Mat& patternImage, const RoiCorners& corners, int roi,
                              const ReferenceSpectra& spectra, CorrelationWorkspace& workspace) {
  if (roi >= spectra.count() || spectra.roiSize() != workspace.size ||
      !transformRoiLean(patternImage, corners, roi, workspace)) {
    PeakLocation none;
    none.centre = workspace.size / 2;
    return none;
  }
  // The cross spectrum in place of the pattern's, and transformed back from there: one
  // spectrum-sized buffer fewer passes through the caches per ROI.
  buildCrossSpectrumLean(spectra.spectrum(roi), workspace.patternSpectrum,
                         workspace.patternSpectrum, workspace.size);
  return inverseTransformAndSearch(workspace);
}

RoiShift leanCentroidShift(const CorrelationWorkspace& workspace, const PeakLocation& peak) {
  return centroidShiftOf(workspace.correlationOutput, workspace.size, workspace.size, peak);
}

void printRoiShift(const RoiShift& shift) {
  // Built on the stack: this runs for every ROI of every point and must not allocate. Same text
  // as formatNumber(shiftCol) + " " + formatNumber(shiftRow) + "\n" (%g, six digits); two %g
  // numbers take at most 2 x 13 characters.
  char line[64];
  const int n = std::snprintf(line, sizeof line, "%g %g\n", shift.shiftCol, shift.shiftRow);
  if (n > 0) writeConsole(line, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1));
}

RoiShift measureRoiShift(const cv::Mat& patternImage, const RoiCorners& corners, int roi,
                         const ReferenceSpectra& spectra, CorrelationWorkspace& workspace) {
  const PeakLocation peak = correlateRoi(patternImage, corners, roi, spectra, workspace);
  const RoiShift shift = centroidShift(workspace.correlationMap, peak);
  printRoiShift(shift);
  return shift;
}

namespace {

// The half map's search window: the full window's rows and columns halved (7..249 -> 4..124 at
// 256 px), which keeps the same range of shifts (about +-121 px at 256 px).
struct HalfSearch {
  int first, end;
};
HalfSearch halfSearch(int roiSize) {
  const CorrelationWindow full = correlationWindow(roiSize);
  // At least a cell of map on every side of the window, for the parabolas through the peak.
  const int h = roiSize / 2;
  return {std::max(1, (full.searchFirst + 1) / 2), std::min(h - 1, (full.searchEnd + 1) / 2)};
}

void freeHalfBuffers(HalfResolutionWorkspace& w) {
  fftw_free(w.roiInput);
  fftw_free(w.patternSpectrum);
  fftw_free(w.crossSpectrum);
  fftw_free(w.correlationOutput);
  w.roiInput = nullptr;
  w.patternSpectrum = nullptr;
  w.crossSpectrum = nullptr;
  w.correlationOutput = nullptr;
}

void releaseHalf(HalfResolutionWorkspace& w) {
#pragma omp critical
  {
    if (w.forwardPlan) fftw_destroy_plan(w.forwardPlan);
    if (w.inversePlan) fftw_destroy_plan(w.inversePlan);
  }
  w.forwardPlan = nullptr;
  w.inversePlan = nullptr;
  freeHalfBuffers(w);
}

// The 2 x 2 block sums of the 2h x 2h floats from first (rows stride floats apart) as h x h
// doubles into input (each sum of four floats is exact in double, so the loop's shape changes
// nothing).
HRSTRAIN_SIMD_CLONES
void blockSums(const float* first, size_t stride, int h, double* input) {
  for (int r = 0; r < h; ++r) {
    const float* upper = first + 2 * r * stride;
    const float* lower = upper + stride;
    double* target = input + static_cast<size_t>(r) * h;
    for (int c = 0; c < h; ++c)
      target[c] = (static_cast<double>(upper[2 * c]) + upper[2 * c + 1]) +
                  (static_cast<double>(lower[2 * c]) + lower[2 * c + 1]);
  }
}

// The 2 x 2 block sums of ROI roi of image (the average times 4: a constant factor the peak and
// its parabola do not see) into w.roiInput, transformed, with the zero-frequency term set to 0 so
// that the correlation compares contrast, as the full correlation does. False, with nothing
// transformed, when the ROI does not lie inside the image.
bool transformHalfRoi(const cv::Mat& image, const RoiCorners& corners, int roi,
                      HalfResolutionWorkspace& w) {
  if (!roiInsideImage(image, corners, roi, w.size)) return false;
  blockSums(image.ptr<float>(corners(roi, 1)) + corners(roi, 0), image.step1(), w.size / 2,
            w.roiInput);
  fftw_execute(w.forwardPlan);
  w.patternSpectrum[0][0] = 0;
  w.patternSpectrum[0][1] = 0;
  return true;
}

// Offset (cells, within +-0.5) of the maximum of the parabola through (-1, before), (0, at),
// (+1, after), with at the largest of the three; 0 when they do not bend down.
double parabolaOffset(double before, double at, double after) {
  const double bend = before - 2 * at + after;
  if (!(bend < 0)) return 0;
  const double offset = 0.5 * (before - after) / bend;
  return std::max(-0.5, std::min(0.5, offset));
}

}  // namespace

HalfResolutionWorkspace::HalfResolutionWorkspace(int roiSize) {
  requireSupportedSize(roiSize);
  size = roiSize;
  const int h = roiSize / 2;
  const size_t pixels = static_cast<size_t>(h) * h;
  roiInput = static_cast<double*>(fftw_malloc(sizeof(double) * pixels));
  patternSpectrum = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * spectrumSize(h)));
  crossSpectrum = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * spectrumSize(h)));
  correlationOutput = static_cast<double*>(fftw_malloc(sizeof(double) * pixels));
  if (!roiInput || !patternSpectrum || !crossSpectrum || !correlationOutput) {
    freeHalfBuffers(*this);
    throw std::bad_alloc();
  }
  // As in CorrelationWorkspace: the planner under the process-wide lock, before any data.
#pragma omp critical
  {
    forwardPlan = fftw_plan_dft_r2c_2d(h, h, roiInput, patternSpectrum, FFTW_MEASURE);
    inversePlan = fftw_plan_dft_c2r_2d(h, h, crossSpectrum, correlationOutput, FFTW_MEASURE);
  }
  if (!forwardPlan || !inversePlan) {
    releaseHalf(*this);
    throw std::runtime_error("FFTW could not plan the " + std::to_string(h) + " x " +
                             std::to_string(h) + " transforms");
  }
}

HalfResolutionWorkspace::~HalfResolutionWorkspace() { releaseHalf(*this); }

void computeHalfResolutionSpectrum(const cv::Mat& image, const RoiCorners& corners, int roi,
                                   HalfResolutionSpectra& spectra,
                                   HalfResolutionWorkspace& workspace) {
  if (roi >= spectra.count() || spectra.roiSize() != workspace.size ||
      !transformHalfRoi(image, corners, roi, workspace))
    return;
  std::memcpy(static_cast<void*>(spectra.spectrum(roi)), workspace.patternSpectrum,
              sizeof(fftw_complex) * spectrumSize(workspace.size / 2));
}

WholePixelShift halfResolutionShift(const cv::Mat& image, const RoiCorners& corners, int roi,
                                    const HalfResolutionSpectra& spectra,
                                    HalfResolutionWorkspace& workspace) {
  WholePixelShift shift;
  if (roi >= spectra.count() || spectra.roiSize() != workspace.size ||
      !transformHalfRoi(image, corners, roi, workspace))
    return shift;
  const int h = workspace.size / 2;
  const HalfSearch search = halfSearch(workspace.size);
  buildHalfCrossSpectrum(spectra.spectrum(roi), workspace.patternSpectrum, workspace.crossSpectrum,
                         h);
  fftw_execute(workspace.inversePlan);
  // The first strict maximum above 0 in row-major order, as findCorrelationPeak's rule.
  const double* map = workspace.correlationOutput;
  double best = 0;
  int peakRow = -1, peakCol = -1;
  for (int r = search.first; r < search.end; ++r) {
    const double* row = map + static_cast<size_t>(r) * h;
    for (int c = search.first; c < search.end; ++c)
      if (row[c] > best) {
        best = row[c];
        peakRow = r;
        peakCol = c;
      }
  }
  if (peakRow < 0) return shift;
  // The window keeps a cell of map on every side of the peak for the parabolas.
  const double* at = map + static_cast<size_t>(peakRow) * h + peakCol;
  const double col = peakCol + parabolaOffset(at[-1], at[0], at[1]);
  const double row = peakRow + parabolaOffset(at[-h], at[0], at[h]);
  // Content moved s half-size cells puts the peak at h / 2 - s; a half-size cell is 2 pixels.
  shift.found = true;
  shift.col = static_cast<int>(std::lround(2.0 * (h / 2 - col)));
  shift.row = static_cast<int>(std::lround(2.0 * (h / 2 - row)));
  return shift;
}

}  // namespace hrstrain
