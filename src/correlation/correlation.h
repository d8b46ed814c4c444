#pragma once
// FFT cross-correlation of square ROIs of any supported size and the sub-pixel peak.

#include <complex>
#include <vector>

#include <Eigen/Core>
#include <fftw3.h>
#include <opencv2/core.hpp>

#include "common/run_config.h"

namespace hrstrain {

// Where the peak of a size x size correlation map is searched and how wide its centroid window
// is, map cells. At 256 px: rows and columns 7..249 and +-15 cells, the positional programs'
// values. Other sizes scale them in proportion: the search keeps the same fraction of the map
// (shifts up to about 47 % of the ROI, where the overlap of the two ROIs, and with it the
// correlation's content, has fallen to a few per cent), and the centroid window the same
// fraction of the ROI (the peak of a smoothed pattern is a fixed fraction of the ROI wide when
// the pattern is binned along with it); never fewer than 2 cells, so that a window holds a peak
// with neighbours on every side.
struct CorrelationWindow {
  int searchFirst = 7;         // first map row/column searched for the peak
  int searchEnd = 250;         // search bound, not included (= size - searchFirst + 1)
  int centroidHalfWidth = 15;  // centroid window: peak +- this many rows and columns
};
CorrelationWindow correlationWindow(int roiSize);

// Complex values per row of the half spectrum of a size x size real transform, and per spectrum.
inline int spectrumColumns(int roiSize) { return roiSize / 2 + 1; }
inline size_t spectrumSize(int roiSize) {
  return static_cast<size_t>(roiSize) * static_cast<size_t>(spectrumColumns(roiSize));
}

using RowMatrixXd = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// roiCount spectra of size x (size / 2 + 1) complex doubles (size: the ROI edge, px),
// contiguous, row-major; spectrum roi belongs to ROI roi. Zero-filled on construction.
class ReferenceSpectra {
 public:
  explicit ReferenceSpectra(int roiCount, int roiSize = LEGACY_ROI_SIZE)
      : size_(roiSize),
        stride_(spectrumSize(roiSize)),
        data_(static_cast<size_t>(roiCount) * stride_) {}
  std::complex<double>* spectrum(int roi) {
    return data_.data() + static_cast<size_t>(roi) * stride_;
  }
  const std::complex<double>* spectrum(int roi) const {
    return data_.data() + static_cast<size_t>(roi) * stride_;
  }
  int count() const { return static_cast<int>(data_.size() / stride_); }
  int roiSize() const { return size_; }

 private:
  int size_;
  size_t stride_;
  std::vector<std::complex<double>> data_;
};

// Per-thread FFT buffers (from fftw_malloc), plans (FFTW_MEASURE, size x size, made before any
// data is placed) and matrices, for ROIs of one size (px, isSupportedRoiSize). Plans are made and
// destroyed inside one process-wide critical section, because the FFTW planner is not
// thread-safe; executing them is. Not copyable. Throws std::invalid_argument for a size that is
// not supported.
class CorrelationWorkspace {
 public:
  explicit CorrelationWorkspace(int roiSize = LEGACY_ROI_SIZE);
  ~CorrelationWorkspace();
  CorrelationWorkspace(const CorrelationWorkspace&) = delete;
  CorrelationWorkspace& operator=(const CorrelationWorkspace&) = delete;

  int size = LEGACY_ROI_SIZE;               // ROI edge, px
  CorrelationWindow window;                 // correlationWindow(size)
  double* roiInput = nullptr;               // size x size, forward input
  fftw_complex* patternSpectrum = nullptr;  // size x (size / 2 + 1), forward output
  fftw_complex* crossSpectrum = nullptr;    // size x (size / 2 + 1), inverse input
  double* correlationOutput = nullptr;      // size x size, inverse output
  fftw_plan forwardPlan = nullptr;
  fftw_plan inversePlan = nullptr;
  // The same two transforms in their two halves, for correlateRoiLean: the rows of a block of
  // LEAN_ROW_BLOCK ROI rows (real to half spectrum, from the first rows of roiInput into the
  // block's rows of patternSpectrum, or back from them into the block's rows of
  // correlationOutput), and the size / 2 + 1 columns of the spectrum (in place in
  // patternSpectrum).
  fftw_plan forwardRowsPlan = nullptr;
  fftw_plan forwardColumnsPlan = nullptr;
  fftw_plan inverseColumnsPlan = nullptr;
  fftw_plan inverseRowsPlan = nullptr;
  RowMatrixXd roiMatrix;       // current ROI, zero mean
  RowMatrixXd correlationMap;  // current correlation; (size / 2, size / 2) = no shift
  // correlateRoiLean's inverse transform: true, only the blocks of LEAN_ROW_BLOCK map rows that
  // can hold the peak or a row of its centroid window (the same peak and centroid, bit for bit);
  // false, every block (for comparisons).
  bool pruneInverse = true;
  int invertedBlocks = 0;  // blocks of map rows the last inverse transform made (of size / 16)
};

// ROI rows that correlateRoiLean converts and transforms at a time (16 rows of doubles: 32 KB,
// the first-level cache of many processors).
constexpr int LEAN_ROW_BLOCK = 16;

// The forward transform of correlateRoiLean (its rows block by block, then its columns) on
// whatever workspace's buffers hold, without reading a ROI: the transform part of the floor of a
// point, as the correlation executes it.
void executeLeanForwardTransform(CorrelationWorkspace& workspace);
// Its whole inverse transform (every block of rows), from patternSpectrum (destroyed) into
// correlationOutput, without the peak search: for the floor's breakdown.
void executeLeanInverseTransform(CorrelationWorkspace& workspace);

// Transforms ROI roi of referenceImage (zero mean) into spectra.spectrum(roi). A ROI that does
// not lie inside the image (or an image that is not CV_32FC1) leaves the spectrum as it is, and
// so does a workspace of another ROI size than the spectra's.
void computeReferenceSpectrum(const cv::Mat& referenceImage, const RoiCorners& corners, int roi,
                              ReferenceSpectra& spectra, CorrelationWorkspace& workspace);

// Position of the correlation peak: the first strict maximum above 0 in row-major order over
// the search window's rows and columns (correlationWindow of the map's size: 7..249 at 256).
// found = false when no value there is above 0. centre: the map cell of zero displacement
// (half the ROI size), which the peak's whole-pixel shift is counted from.
struct PeakLocation {
  bool found = false;
  int row = 0;
  int col = 0;
  int centre = LEGACY_ROI_SIZE / 2;
};
PeakLocation findCorrelationPeak(const RowMatrixXd& map);

// ROI shift in pixels: shiftCol along image columns (right positive), shiftRow along image rows
// (down positive): the displacement of the scan ROI's content relative to the reference ROI's.
struct RoiShift {
  double shiftCol = 0;
  double shiftRow = 0;
};

// Centroid of the squared map over the centroid window around the peak (31 x 31 at 256),
// summing only cells inside the map; shift = size / 2 - centroid. NaN shift when the peak was
// not found.
RoiShift centroidShift(const RowMatrixXd& map, const PeakLocation& peak);

// Correlates ROI roi of patternImage with spectra.spectrum(roi): fills workspace.correlationMap
// and returns its peak. Prints nothing. A ROI that does not lie inside the image (or an image that
// is not CV_32FC1) is not read: the peak is not found and the map is left as it was.
PeakLocation correlateRoi(const cv::Mat& patternImage, const RoiCorners& corners, int roi,
                          const ReferenceSpectra& spectra, CorrelationWorkspace& workspace);

// hrstrain-map's correlation of ROI roi: correlateRoi with three passes over the ROI and the copy
// of the map fewer. The ROI goes into the transform without its mean (the spectrum's
// zero-frequency term is set to 0 instead, the same correlation up to rounding, no more than
// FFTW's choice of plan changes it), LEAN_ROW_BLOCK rows at a time through the first rows of
// workspace.roiInput; the cross spectrum is made in place of the pattern's
// (workspace.patternSpectrum; crossSpectrum is not used) and transformed back into
// workspace.correlationOutput block by block, each block searched for the peak as it comes.
// Only the blocks of map rows that can hold the peak (bounded before their transform) and those
// of its centroid window are transformed back (workspace.pruneInverse): the peak and the
// window's values are the whole map's, bit for bit, and the other rows of correlationOutput are
// left as they were. roiMatrix and correlationMap are not written; leanCentroidShift reads the
// window in correlationOutput until the next inverse transform. Its loops are also built for
// AVX2 and AVX-512, so its maps may differ from correlateRoi's by rounding.
PeakLocation correlateRoiLean(const cv::Mat& patternImage, const RoiCorners& corners, int roi,
                              const ReferenceSpectra& spectra, CorrelationWorkspace& workspace);
// centroidShift of the map that the last correlateRoiLean left (pixels, as centroidShift).
RoiShift leanCentroidShift(const CorrelationWorkspace& workspace, const PeakLocation& peak);

// Half-resolution correlation, for the whole-pixel start of a registration: each ROI averaged
// over 2 x 2 pixel blocks (size / 2 x size / 2 values) and correlated as correlateRoiLean
// correlates the full ROI. The start only has to fall inside the registration's reach (its
// Gauss-Newton steps bring a start within about a pixel to the minimum, and the band edges they
// follow are tens of pixels wide), and at 256 px a 128 x 128 transform costs about a fifth of a
// 256 x 256 one.

// roiCount spectra of (size / 2) x (size / 4 + 1) complex doubles (the 2 x 2-averaged ROIs,
// zero-frequency term 0; size: the ROI edge, px), contiguous, row-major. Zero-filled on
// construction.
class HalfResolutionSpectra {
 public:
  explicit HalfResolutionSpectra(int roiCount, int roiSize = LEGACY_ROI_SIZE)
      : size_(roiSize),
        stride_(spectrumSize(roiSize / 2)),
        data_(static_cast<size_t>(roiCount) * stride_) {}
  std::complex<double>* spectrum(int roi) {
    return data_.data() + static_cast<size_t>(roi) * stride_;
  }
  const std::complex<double>* spectrum(int roi) const {
    return data_.data() + static_cast<size_t>(roi) * stride_;
  }
  int count() const { return static_cast<int>(data_.size() / stride_); }
  int roiSize() const { return size_; }

 private:
  int size_;
  size_t stride_;
  std::vector<std::complex<double>> data_;
};

// Per-thread buffers and (size / 2) x (size / 2) plans of the half-resolution correlation of ROIs
// of one size (made and destroyed under the same process-wide lock as CorrelationWorkspace's).
// Not copyable. Throws std::invalid_argument for a size that is not supported.
class HalfResolutionWorkspace {
 public:
  explicit HalfResolutionWorkspace(int roiSize = LEGACY_ROI_SIZE);
  ~HalfResolutionWorkspace();
  HalfResolutionWorkspace(const HalfResolutionWorkspace&) = delete;
  HalfResolutionWorkspace& operator=(const HalfResolutionWorkspace&) = delete;

  int size = LEGACY_ROI_SIZE;               // the full ROI's edge, px; the maps are half of it
  double* roiInput = nullptr;               // h x h (h = size / 2), forward input
  fftw_complex* patternSpectrum = nullptr;  // h x (h / 2 + 1), forward output
  fftw_complex* crossSpectrum = nullptr;    // h x (h / 2 + 1), inverse input
  double* correlationOutput = nullptr;      // h x h, inverse output; (h / 2, h / 2) = no shift
  fftw_plan forwardPlan = nullptr;
  fftw_plan inversePlan = nullptr;
};

// Transforms the 2 x 2-averaged ROI roi of image (CV_32FC1) into spectra.spectrum(roi); a ROI
// that does not lie inside the image leaves the spectrum as it is.
void computeHalfResolutionSpectrum(const cv::Mat& image, const RoiCorners& corners, int roi,
                                   HalfResolutionSpectra& spectra,
                                   HalfResolutionWorkspace& workspace);

// Whole-pixel shift of ROI roi of image against spectra.spectrum(roi) (image frame, pixels of the
// full image: content moved col columns right and row rows down, as peakShiftCol / peakShiftRow
// of a full correlation), from the half-resolution correlation's peak: the first strict maximum
// above 0 over the half map's rows and columns that cover the full search window's range of
// shifts (4..124 of the 128 x 128 map at 256 px), placed to a fraction of a cell by a parabola
// through it and its neighbours along each axis, doubled and rounded. found = false when no value
// there is above 0 or the ROI does not lie inside the image.
struct WholePixelShift {
  bool found = false;
  int col = 0;
  int row = 0;
};
WholePixelShift halfResolutionShift(const cv::Mat& image, const RoiCorners& corners, int roi,
                                    const HalfResolutionSpectra& spectra,
                                    HalfResolutionWorkspace& workspace);

// Prints "shiftCol shiftRow\n" (formatNumber text, e.g. "0.25 -1.5") as one console line: the
// shift line of every ROI measurement, whichever estimator made it.
void printRoiShift(const RoiShift& shift);

// correlateRoi + centroidShift, then prints "shiftCol shiftRow\n" as one console line.
RoiShift measureRoiShift(const cv::Mat& patternImage, const RoiCorners& corners, int roi,
                         const ReferenceSpectra& spectra, CorrelationWorkspace& workspace);

}  // namespace hrstrain
