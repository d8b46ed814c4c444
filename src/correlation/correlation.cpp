#include "correlation/correlation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "common/console.h"
#include "common/simd_clones.h"

namespace hrstrain {

namespace {

constexpr int ROI_PIXELS = ROI_SIZE * ROI_SIZE;  // 65536
// correlateRoiLean's blocks of rows: whole blocks of the ROI, each starting at a multiple of 64
// bytes in the spectrum and the map (the alignment the block plans were made for).
static_assert(ROI_SIZE % LEAN_ROW_BLOCK == 0, "the ROI is made of whole row blocks");
static_assert(LEAN_ROW_BLOCK * SPECTRUM_COLUMNS * sizeof(fftw_complex) % 64 == 0 &&
                  LEAN_ROW_BLOCK * ROI_SIZE * sizeof(double) % 64 == 0,
              "every row block is as aligned as the first");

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

// True when ROI roi of corners lies completely inside image (image frame, pixels) and the image is
// a single-channel float image, i.e. when its 256 x 256 view can be read.
bool roiInsideImage(const cv::Mat& image, const RoiCorners& corners, int roi) {
  if (roi < 0 || roi >= corners.rows() || image.type() != CV_32FC1) return false;
  const long long x = corners(roi, 0);
  const long long y = corners(roi, 1);
  return x >= 0 && y >= 0 && x + ROI_SIZE <= image.cols && y + ROI_SIZE <= image.rows;
}

// ROI roi of image -> workspace.patternSpectrum: the ROI as doubles with its mean removed (so the
// correlation compares contrast, not brightness) in roiMatrix, copied into roiInput and
// transformed. False, with nothing transformed, when the ROI does not lie inside the image.
bool transformRoi(const cv::Mat& image, const RoiCorners& corners, int roi,
                  CorrelationWorkspace& w) {
  if (!roiInsideImage(image, corners, roi)) return false;
  w.roiMatrix.resize(ROI_SIZE, ROI_SIZE);  // no-op unless a caller changed its size
  const cv::Mat view = image(cv::Rect(corners(roi, 0), corners(roi, 1), ROI_SIZE, ROI_SIZE));
  // float -> double is exact, so this element loop is the plain conversion with scale 1.
  for (int r = 0; r < ROI_SIZE; ++r) {
    const float* source = view.ptr<float>(r);
    double* target = w.roiMatrix.data() + static_cast<size_t>(r) * ROI_SIZE;
    for (int c = 0; c < ROI_SIZE; ++c) target[c] = source[c];
  }
  const double mean = w.roiMatrix.sum() / ROI_PIXELS;
  // Remove the mean and copy into the transform's own buffer in one pass.
  double* values = w.roiMatrix.data();
  double* input = w.roiInput;
  for (int i = 0; i < ROI_PIXELS; ++i) {
    const double centred = values[i] - mean;
    values[i] = centred;
    input[i] = centred;
  }
  fftw_execute(w.forwardPlan);
  return true;
}

// LEAN_ROW_BLOCK rows of 256 floats from first (rows stride floats apart) as doubles into
// input, row-major (float -> double is exact).
HRSTRAIN_SIMD_CLONES
void roiRowsToDoubles(const float* first, size_t stride, double* input) {
  for (int r = 0; r < LEAN_ROW_BLOCK; ++r) {
    const float* source = first + r * stride;
    double* target = input + static_cast<size_t>(r) * ROI_SIZE;
    for (int c = 0; c < ROI_SIZE; ++c) target[c] = source[c];
  }
}

// Asks for the LEAN_ROW_BLOCK rows of 256 floats from first (rows stride floats apart) to be
// brought into the caches, one request per 64-byte line.
void prefetchRows(const float* first, size_t stride) {
  for (int r = 0; r < LEAN_ROW_BLOCK; ++r) {
    const char* row = reinterpret_cast<const char*>(first + r * stride);
    for (size_t b = 0; b < ROI_SIZE * sizeof(float); b += 64) __builtin_prefetch(row + b);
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
  if (!roiInsideImage(image, corners, roi)) return false;
  // The rows of the 2-D transform block by block, each block converted to doubles just before:
  // the block stays in the first-level cache between its conversion and its transform, where the
  // whole ROI as doubles (512 KB) would go out to the second- or third-level cache and back. The
  // columns follow as the 2-D plan does them; the spectrum is the 2-D plan's up to rounding.
  const float* first = image.ptr<float>(corners(roi, 1)) + corners(roi, 0);
  const size_t stride = image.step1();
  for (int r = 0; r < ROI_SIZE; r += LEAN_ROW_BLOCK) {
    roiRowsToDoubles(first + r * stride, stride, w.roiInput);
    // The next block's rows asked for now, so that they come in from the outer caches while this
    // block is transformed: 16 short rows a pattern row apart are not a stream the processor's
    // own prefetching follows.
    if (r + LEAN_ROW_BLOCK < ROI_SIZE) prefetchRows(first + (r + LEAN_ROW_BLOCK) * stride, stride);
    fftw_execute_dft_r2c(w.forwardRowsPlan, w.roiInput,
                         w.patternSpectrum + static_cast<size_t>(r) * SPECTRUM_COLUMNS);
  }
  fftw_execute(w.forwardColumnsPlan);
  w.patternSpectrum[0][0] = 0;
  w.patternSpectrum[0][1] = 0;
  return true;
}

// crossSpectrum = s * R * conj(P) with s = (-1)^(m + n): the product is the spectrum of the
// circular cross-correlation, and the alternating sign moves its zero displacement from map
// cell (0, 0) to the centre (Rows / 2, Rows / 2), (128, 128) for a full ROI. Multiplying by
// s = +-1 is exact, so it is applied as a sign choice per element; the arithmetic is otherwise
// exactly s * (Re R Re P + Im P Im R) and s * (Re P Im R - Im P Re R).
// Rows x SpectrumColumns complex values (Rows even, SpectrumColumns odd: the spectrum of an
// even-sized real transform); the full ROI's by default. cross may be pattern: every element's
// inputs are read before it is written. Always inlined, so that each caller's build (a clone for
// wider vectors, or the baseline) vectorises it for its own target.
template <int Rows = ROI_SIZE, int SpectrumColumns = SPECTRUM_COLUMNS>
inline __attribute__((always_inline)) void buildCrossSpectrum(
    const std::complex<double>* reference, const fftw_complex* pattern, fftw_complex* cross) {
  static_assert(Rows % 2 == 0 && SpectrumColumns % 2 == 1, "spectrum of an even-sized transform");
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

// hrstrain-map's cross spectra: the same products, built for the wider vector units too (where
// a clone contracts a product and a sum into one fused multiply-add, the map moves by rounding).
HRSTRAIN_SIMD_CLONES
void buildCrossSpectrumLean(const std::complex<double>* reference, const fftw_complex* pattern,
                            fftw_complex* cross) {
  buildCrossSpectrum(reference, pattern, cross);
}

HRSTRAIN_SIMD_CLONES
void buildHalfCrossSpectrum(const std::complex<double>* reference, const fftw_complex* pattern,
                            fftw_complex* cross) {
  buildCrossSpectrum<HALF_ROI_SIZE, HALF_SPECTRUM_COLUMNS>(reference, pattern, cross);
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
                                                       Eigen::Index colEnd, double& best,
                                                       PeakLocation& peak) {
  const double rowBest = rowMaximum(row, PEAK_SEARCH_FIRST, colEnd, best);
  if (rowBest > best) {
    best = rowBest;
    peak.found = true;
    peak.row = static_cast<int>(r);
  }
}

void locatePeakColumn(const double* peakRow, Eigen::Index colEnd, double best,
                      PeakLocation& peak) {
  if (!peak.found) return;
  Eigen::Index c = PEAK_SEARCH_FIRST;
  while (c + 1 < colEnd && peakRow[c] != best) ++c;
  peak.col = static_cast<int>(c);
}

}  // namespace

CorrelationWorkspace::CorrelationWorkspace() {
  roiInput = static_cast<double*>(fftw_malloc(sizeof(double) * ROI_PIXELS));
  patternSpectrum = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * SPECTRUM_SIZE));
  crossSpectrum = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * SPECTRUM_SIZE));
  correlationOutput = static_cast<double*>(fftw_malloc(sizeof(double) * ROI_PIXELS));
  if (!roiInput || !patternSpectrum || !crossSpectrum || !correlationOutput) {
    freeBuffers(*this);
    throw std::bad_alloc();
  }
  // The FFTW planner keeps global state and is not thread-safe: every plan is made and destroyed
  // under the one unnamed critical section of the process. FFTW_MEASURE overwrites the buffers
  // while it times candidate algorithms, so no data may be placed before this point.
#pragma omp critical
  {
    forwardPlan = fftw_plan_dft_r2c_2d(ROI_SIZE, ROI_SIZE, roiInput, patternSpectrum, FFTW_MEASURE);
    inversePlan =
        fftw_plan_dft_c2r_2d(ROI_SIZE, ROI_SIZE, crossSpectrum, correlationOutput, FFTW_MEASURE);
    // The halves: LEAN_ROW_BLOCK rows of 256 reals <-> 129 complex values, and 129 columns of
    // 256 complex values at a stride of 129. Executed on other blocks of the same arrays, whose
    // alignment is the planned one (a block is LEAN_ROW_BLOCK * 129 * 16 bytes further on).
    const int n[1] = {ROI_SIZE};
    forwardRowsPlan = fftw_plan_many_dft_r2c(1, n, LEAN_ROW_BLOCK, roiInput, nullptr, 1, ROI_SIZE,
                                             patternSpectrum, nullptr, 1, SPECTRUM_COLUMNS,
                                             FFTW_MEASURE);
    forwardColumnsPlan = fftw_plan_many_dft(1, n, SPECTRUM_COLUMNS, patternSpectrum, nullptr,
                                            SPECTRUM_COLUMNS, 1, patternSpectrum, nullptr,
                                            SPECTRUM_COLUMNS, 1, FFTW_FORWARD, FFTW_MEASURE);
    inverseColumnsPlan = fftw_plan_many_dft(1, n, SPECTRUM_COLUMNS, patternSpectrum, nullptr,
                                            SPECTRUM_COLUMNS, 1, patternSpectrum, nullptr,
                                            SPECTRUM_COLUMNS, 1, FFTW_BACKWARD, FFTW_MEASURE);
    inverseRowsPlan = fftw_plan_many_dft_c2r(1, n, LEAN_ROW_BLOCK, patternSpectrum, nullptr, 1,
                                             SPECTRUM_COLUMNS, correlationOutput, nullptr, 1,
                                             ROI_SIZE, FFTW_MEASURE);
  }
  if (!forwardPlan || !inversePlan || !forwardRowsPlan || !forwardColumnsPlan ||
      !inverseColumnsPlan || !inverseRowsPlan) {
    release(*this);
    throw std::runtime_error("FFTW could not plan the 256 x 256 transforms");
  }
  roiMatrix.setZero(ROI_SIZE, ROI_SIZE);
  correlationMap.setZero(ROI_SIZE, ROI_SIZE);
}

CorrelationWorkspace::~CorrelationWorkspace() { release(*this); }

void computeReferenceSpectrum(const cv::Mat& referenceImage, const RoiCorners& corners, int roi,
                              ReferenceSpectra& spectra, CorrelationWorkspace& workspace) {
  // A ROI outside the image leaves its spectrum as it is (zero-filled when the table was made),
  // so every later correlation with it finds no peak.
  if (roi >= spectra.count() || !transformRoi(referenceImage, corners, roi, workspace)) return;
  std::memcpy(static_cast<void*>(spectra.spectrum(roi)), workspace.patternSpectrum,
              sizeof(fftw_complex) * SPECTRUM_SIZE);
}

PeakLocation findCorrelationPeak(const RowMatrixXd& map) {
  PeakLocation peak;
  double best = 0;
  const Eigen::Index rowEnd = std::min<Eigen::Index>(PEAK_SEARCH_END, map.rows());
  const Eigen::Index colEnd = std::min<Eigen::Index>(PEAK_SEARCH_END, map.cols());
  for (Eigen::Index r = PEAK_SEARCH_FIRST; r < rowEnd; ++r) {
    considerRow(map.data() + r * map.cols(), r, colEnd, best, peak);
  }
  locatePeakColumn(map.data() + static_cast<Eigen::Index>(peak.row) * map.cols(), colEnd, best,
                   peak);
  return peak;
}

namespace {

// centroidShift on a row-major map of rows x cols values at data.
RoiShift centroidShiftOf(const double* data, Eigen::Index rows, Eigen::Index cols,
                         const PeakLocation& peak) {
  constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
  if (!peak.found) return {notANumber, notANumber};
  // The window is clipped to the map: near an edge only the cells that exist are summed.
  const Eigen::Index firstRow = std::max<Eigen::Index>(0, peak.row - CENTROID_HALF_WIDTH);
  const Eigen::Index lastRow = std::min<Eigen::Index>(rows - 1, peak.row + CENTROID_HALF_WIDTH);
  const Eigen::Index firstCol = std::max<Eigen::Index>(0, peak.col - CENTROID_HALF_WIDTH);
  const Eigen::Index lastCol = std::min<Eigen::Index>(cols - 1, peak.col + CENTROID_HALF_WIDTH);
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
  shift.shiftCol = ROI_HALF - sumCol / sumWeight;
  shift.shiftRow = ROI_HALF - sumRow / sumWeight;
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
  if (roi >= spectra.count() || !transformRoi(patternImage, corners, roi, workspace)) {
    return PeakLocation();
  }
  buildCrossSpectrum(spectra.spectrum(roi), workspace.patternSpectrum, workspace.crossSpectrum);
  fftw_execute(workspace.inversePlan);
  workspace.correlationMap.resize(ROI_SIZE, ROI_SIZE);  // no-op unless a caller changed its size
  // Copy the map row by row and search each row while it is still in the first-level cache;
  // same result as findCorrelationPeak on the finished map.
  PeakLocation peak;
  double best = 0;
  double* map = workspace.correlationMap.data();
  for (int r = 0; r < ROI_SIZE; ++r) {
    double* row = map + static_cast<size_t>(r) * ROI_SIZE;
    std::memcpy(row, workspace.correlationOutput + static_cast<size_t>(r) * ROI_SIZE,
                sizeof(double) * ROI_SIZE);
    if (r >= PEAK_SEARCH_FIRST && r < PEAK_SEARCH_END) {
      considerRow(row, r, PEAK_SEARCH_END, best, peak);
    }
  }
  locatePeakColumn(map + static_cast<size_t>(peak.row) * ROI_SIZE, PEAK_SEARCH_END, best, peak);
  return peak;
}

namespace {

// The same row-by-row search as correlateRoi's over the rows [rowBegin, rowEnd) of a 256 x 256
// map (those of them inside the search window), carrying best and peak from the rows before;
// comparisons only, so every clone finds the same cell.
HRSTRAIN_SIMD_CLONES
void searchPeakRows(const double* map, int rowBegin, int rowEnd, double& best,
                    PeakLocation& peak) {
  const int first = std::max(rowBegin, PEAK_SEARCH_FIRST);
  const int end = std::min(rowEnd, PEAK_SEARCH_END);
  for (int r = first; r < end; ++r)
    considerRow(map + static_cast<size_t>(r) * ROI_SIZE, r, PEAK_SEARCH_END, best, peak);
}

// searchPeakRows for rows taken out of order: a row's maximum above 0 replaces the peak when it
// is larger than best, or equal to it and the row comes before the peak's, so that the rows give
// the same peak in any order as in row-major order.
HRSTRAIN_SIMD_CLONES
void searchPeakRowsAnyOrder(const double* map, int rowBegin, int rowEnd, double& best,
                            PeakLocation& peak) {
  const int first = std::max(rowBegin, PEAK_SEARCH_FIRST);
  const int end = std::min(rowEnd, PEAK_SEARCH_END);
  for (int r = first; r < end; ++r) {
    const double rowBest =
        rowMaximum(map + static_cast<size_t>(r) * ROI_SIZE, PEAK_SEARCH_FIRST, PEAK_SEARCH_END, 0);
    if (rowBest > best || (rowBest == best && peak.found && r < peak.row)) {
      best = rowBest;
      peak.found = true;
      peak.row = r;
    }
  }
}

constexpr int LEAN_BLOCKS = ROI_SIZE / LEAN_ROW_BLOCK;  // 16 blocks of rows

// Relative margin of the bound below: a block is left out only when its bound, times 1 + this,
// is below the best value found. The bound is exact arithmetic's; the transform's rounding (a
// few 1e-15 of the bound for 8 butterfly stages) and the bound's own (a sum of 256 magnitudes,
// about 1e-14) lie far below it.
constexpr double PRUNE_MARGIN = 1e-9;

// Upper bound of |value| over the 256 map values that the inverse row transform makes of one row
// of the half spectrum after the column transform (129 complex values Y_0 .. Y_128). The row is
// Y_0 + (-1)^n Y_128 + 2 Re sum_{k=1..127} Y_k exp(2 pi i k n / 256) (the inverse of a real
// row's half spectrum; the transform reads only the real parts of Y_0 and Y_128), so by the
// triangle inequality no value exceeds |Y_0| + |Y_128| + 2 sum_{k=1..127} |Y_k|. Each |Y_k| is
// bounded without a square root by max + (sqrt(2) - 1) min of |Re Y_k| and |Im Y_k| (the chord of
// the convex sqrt(1 + t^2), t = min / max, between t = 0 and 1), at most 8 % above it;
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

HRSTRAIN_SIMD_CLONES
double inverseRowBound(const fftw_complex* row) {
  double inner = 0;
#pragma omp simd reduction(+ : inner)
  for (int k = 1; k < SPECTRUM_COLUMNS - 1; ++k) inner += magnitudeBound(row[k][0], row[k][1]);
  return 2 * inner + magnitudeBound(row[0][0], row[0][1]) +
         magnitudeBound(row[SPECTRUM_COLUMNS - 1][0], row[SPECTRUM_COLUMNS - 1][1]);
}

// The largest bound of block b's rows inside the search window (only they can hold the peak);
// +inf when one is not finite (NaN in the spectrum: the block is then never left out).
double blockBound(const CorrelationWorkspace& w, int b) {
  const int first = std::max(b * LEAN_ROW_BLOCK, PEAK_SEARCH_FIRST);
  const int end = std::min((b + 1) * LEAN_ROW_BLOCK, PEAK_SEARCH_END);
  double bound = 0;
  for (int r = first; r < end; ++r) {
    const double u = inverseRowBound(w.patternSpectrum + static_cast<size_t>(r) * SPECTRUM_COLUMNS);
    if (!(u <= std::numeric_limits<double>::max())) return std::numeric_limits<double>::infinity();
    bound = std::max(bound, u);
  }
  return bound;
}

void invertBlock(CorrelationWorkspace& w, int b) {
  const size_t r = static_cast<size_t>(b) * LEAN_ROW_BLOCK;
  fftw_execute_dft_c2r(w.inverseRowsPlan, w.patternSpectrum + r * SPECTRUM_COLUMNS,
                       w.correlationOutput + r * ROI_SIZE);
  ++w.invertedBlocks;
}

// The inverse transform and the peak search. The columns are transformed back whole; then, of
// the 16 blocks of rows, only those that can hold the peak, or hold a row of its centroid window,
// are transformed back. Every row's values are bounded before its transform (inverseRowBound);
// the blocks go in the order of their bounds, largest first, and once a block's bound is below
// the best value found, it and all that follow are left out: none of their values could reach
// that value, let alone the peak. On a correlated ROI the peak's block comes first and the rest
// fall below it, so 2 - 3 blocks of 16 are transformed back (their rows are searched while in the
// first-level cache); on an uncorrelated one, more. The search is the row-major rule of
// findCorrelationPeak (the first cell holding the window's largest value above 0) with the rows
// taken out of order: a row replaces the peak's when its maximum is larger, or equal and the row
// comes first. Every value searched, the peak and the centroid window's values are those of the
// whole transform, bit for bit: each block's transform reads only its own rows. With
// w.pruneInverse false every block is transformed back and searched in order.
PeakLocation inverseTransformAndSearch(CorrelationWorkspace& w) {
  PeakLocation peak;
  double best = 0;
  w.invertedBlocks = 0;
  fftw_execute(w.inverseColumnsPlan);
  if (!w.pruneInverse) {
    for (int b = 0; b < LEAN_BLOCKS; ++b) {
      invertBlock(w, b);
      searchPeakRows(w.correlationOutput, b * LEAN_ROW_BLOCK, (b + 1) * LEAN_ROW_BLOCK, best,
                     peak);
    }
    locatePeakColumn(w.correlationOutput + static_cast<size_t>(peak.row) * ROI_SIZE,
                     PEAK_SEARCH_END, best, peak);
    return peak;
  }
  double bound[LEAN_BLOCKS];
  int order[LEAN_BLOCKS];
  bool inverted[LEAN_BLOCKS] = {};
  for (int b = 0; b < LEAN_BLOCKS; ++b) {
    bound[b] = blockBound(w, b);
    order[b] = b;
  }
  // Largest bound first (16 values: insertion sort; equal bounds keep the blocks' order).
  for (int i = 1; i < LEAN_BLOCKS; ++i)
    for (int j = i; j > 0 && bound[order[j]] > bound[order[j - 1]]; --j)
      std::swap(order[j], order[j - 1]);
  for (int i = 0; i < LEAN_BLOCKS; ++i) {
    const int b = order[i];
    if (bound[b] * (1 + PRUNE_MARGIN) < best) break;
    invertBlock(w, b);
    inverted[b] = true;
    searchPeakRowsAnyOrder(w.correlationOutput, b * LEAN_ROW_BLOCK, (b + 1) * LEAN_ROW_BLOCK,
                           best, peak);
  }
  if (peak.found) {
    // The centroid window's rows (clipped to the map, as centroidShiftOf reads them).
    const int firstBlock = std::max(0, peak.row - CENTROID_HALF_WIDTH) / LEAN_ROW_BLOCK;
    const int lastBlock = std::min(ROI_SIZE - 1, peak.row + CENTROID_HALF_WIDTH) / LEAN_ROW_BLOCK;
    for (int b = firstBlock; b <= lastBlock; ++b)
      if (!inverted[b]) invertBlock(w, b);
  }
  locatePeakColumn(w.correlationOutput + static_cast<size_t>(peak.row) * ROI_SIZE,
                   PEAK_SEARCH_END, best, peak);
  return peak;
}

}  // namespace

void executeLeanForwardTransform(CorrelationWorkspace& w) {
  for (int r = 0; r < ROI_SIZE; r += LEAN_ROW_BLOCK)
    fftw_execute_dft_r2c(w.forwardRowsPlan, w.roiInput,
                         w.patternSpectrum + static_cast<size_t>(r) * SPECTRUM_COLUMNS);
  fftw_execute(w.forwardColumnsPlan);
}

void executeLeanInverseTransform(CorrelationWorkspace& w) {
  w.invertedBlocks = 0;
  fftw_execute(w.inverseColumnsPlan);
  for (int b = 0; b < LEAN_BLOCKS; ++b) invertBlock(w, b);
}

PeakLocation correlateRoiLean(const cv::Mat& patternImage, const RoiCorners& corners, int roi,
                              const ReferenceSpectra& spectra, CorrelationWorkspace& workspace) {
  if (roi >= spectra.count() || !transformRoiLean(patternImage, corners, roi, workspace)) {
    return PeakLocation();
  }
  // The cross spectrum in place of the pattern's, and transformed back from there: one
  // spectrum-sized buffer fewer passes through the caches per ROI.
  buildCrossSpectrumLean(spectra.spectrum(roi), workspace.patternSpectrum,
                         workspace.patternSpectrum);
  return inverseTransformAndSearch(workspace);
}

RoiShift leanCentroidShift(const CorrelationWorkspace& workspace, const PeakLocation& peak) {
  return centroidShiftOf(workspace.correlationOutput, ROI_SIZE, ROI_SIZE, peak);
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

constexpr int HALF_ROI_PIXELS = HALF_ROI_SIZE * HALF_ROI_SIZE;
// The half map's search window: the full window's rows and columns 7..249 halved, which keeps
// the same range of shifts (about +-121 px).
constexpr int HALF_SEARCH_FIRST = 4;
constexpr int HALF_SEARCH_END = 125;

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

// The 2 x 2 block sums of the 256 x 256 floats from first (rows stride floats apart) as 128 x 128
// doubles into input (each sum of four floats is exact in double).
HRSTRAIN_SIMD_CLONES
void blockSums(const float* first, size_t stride, double* input) {
  for (int r = 0; r < HALF_ROI_SIZE; ++r) {
    const float* upper = first + 2 * r * stride;
    const float* lower = upper + stride;
    double* target = input + static_cast<size_t>(r) * HALF_ROI_SIZE;
    for (int c = 0; c < HALF_ROI_SIZE; ++c)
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
  if (!roiInsideImage(image, corners, roi)) return false;
  blockSums(image.ptr<float>(corners(roi, 1)) + corners(roi, 0), image.step1(), w.roiInput);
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

HalfResolutionWorkspace::HalfResolutionWorkspace() {
  roiInput = static_cast<double*>(fftw_malloc(sizeof(double) * HALF_ROI_PIXELS));
  patternSpectrum =
      static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * HALF_SPECTRUM_SIZE));
  crossSpectrum =
      static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * HALF_SPECTRUM_SIZE));
  correlationOutput = static_cast<double*>(fftw_malloc(sizeof(double) * HALF_ROI_PIXELS));
  if (!roiInput || !patternSpectrum || !crossSpectrum || !correlationOutput) {
    freeHalfBuffers(*this);
    throw std::bad_alloc();
  }
  // As in CorrelationWorkspace: the planner under the process-wide lock, before any data.
#pragma omp critical
  {
    forwardPlan = fftw_plan_dft_r2c_2d(HALF_ROI_SIZE, HALF_ROI_SIZE, roiInput, patternSpectrum,
                                       FFTW_MEASURE);
    inversePlan = fftw_plan_dft_c2r_2d(HALF_ROI_SIZE, HALF_ROI_SIZE, crossSpectrum,
                                       correlationOutput, FFTW_MEASURE);
  }
  if (!forwardPlan || !inversePlan) {
    releaseHalf(*this);
    throw std::runtime_error("FFTW could not plan the 128 x 128 transforms");
  }
}

HalfResolutionWorkspace::~HalfResolutionWorkspace() { releaseHalf(*this); }

void computeHalfResolutionSpectrum(const cv::Mat& image, const RoiCorners& corners, int roi,
                                   HalfResolutionSpectra& spectra,
                                   HalfResolutionWorkspace& workspace) {
  if (roi >= spectra.count() || !transformHalfRoi(image, corners, roi, workspace)) return;
  std::memcpy(static_cast<void*>(spectra.spectrum(roi)), workspace.patternSpectrum,
              sizeof(fftw_complex) * HALF_SPECTRUM_SIZE);
}

WholePixelShift halfResolutionShift(const cv::Mat& image, const RoiCorners& corners, int roi,
                                    const HalfResolutionSpectra& spectra,
                                    HalfResolutionWorkspace& workspace) {
  WholePixelShift shift;
  if (roi >= spectra.count() || !transformHalfRoi(image, corners, roi, workspace)) return shift;
  buildHalfCrossSpectrum(spectra.spectrum(roi), workspace.patternSpectrum,
                         workspace.crossSpectrum);
  fftw_execute(workspace.inversePlan);
  // The first strict maximum above 0 in row-major order, as findCorrelationPeak's rule.
  const double* map = workspace.correlationOutput;
  double best = 0;
  int peakRow = -1, peakCol = -1;
  for (int r = HALF_SEARCH_FIRST; r < HALF_SEARCH_END; ++r) {
    const double* row = map + static_cast<size_t>(r) * HALF_ROI_SIZE;
    for (int c = HALF_SEARCH_FIRST; c < HALF_SEARCH_END; ++c)
      if (row[c] > best) {
        best = row[c];
        peakRow = r;
        peakCol = c;
      }
  }
  if (peakRow < 0) return shift;
  // The window keeps a cell of map on every side of the peak for the parabolas.
  const double* at = map + static_cast<size_t>(peakRow) * HALF_ROI_SIZE + peakCol;
  const double col = peakCol + parabolaOffset(at[-1], at[0], at[1]);
  const double row = peakRow + parabolaOffset(at[-HALF_ROI_SIZE], at[0], at[HALF_ROI_SIZE]);
  // Content moved s half-size cells puts the peak at 64 - s; a half-size cell is 2 pixels.
  shift.found = true;
  shift.col = static_cast<int>(std::lround(2.0 * (HALF_ROI_SIZE / 2 - col)));
  shift.row = static_cast<int>(std::lround(2.0 * (HALF_ROI_SIZE / 2 - row)));
  return shift;
}

}  // namespace hrstrain
