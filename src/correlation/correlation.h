#pragma once
// FFT cross-correlation of 256 x 256 ROIs and the sub-pixel peak.

#include <complex>
#include <vector>

#include <Eigen/Core>
#include <fftw3.h>
#include <opencv2/core.hpp>

#include "common/run_config.h"

namespace hrstrain {

constexpr int PEAK_SEARCH_FIRST = 7;     // first map row/column searched for the peak
constexpr int PEAK_SEARCH_END = 250;     // search bound, not included
constexpr int CENTROID_HALF_WIDTH = 15;  // centroid window: peak +- 15 rows and columns
constexpr int SPECTRUM_COLUMNS = ROI_SIZE / 2 + 1;             // 129
constexpr int SPECTRUM_SIZE = ROI_SIZE * SPECTRUM_COLUMNS;     // complex values per spectrum

using RowMatrixXd = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// roiCount spectra of 256 x 129 complex doubles, contiguous, row-major; spectrum roi belongs to
// ROI roi. Zero-filled on construction.
class ReferenceSpectra {
 public:
  explicit ReferenceSpectra(int roiCount)
      : data_(static_cast<size_t>(roiCount) * SPECTRUM_SIZE) {}
  std::complex<double>* spectrum(int roi) {
    return data_.data() + static_cast<size_t>(roi) * SPECTRUM_SIZE;
  }
  const std::complex<double>* spectrum(int roi) const {
    return data_.data() + static_cast<size_t>(roi) * SPECTRUM_SIZE;
  }
  int count() const { return static_cast<int>(data_.size() / SPECTRUM_SIZE); }

 private:
  std::vector<std::complex<double>> data_;
};

// Per-thread FFT buffers (from fftw_malloc), plans (FFTW_MEASURE, 256 x 256, made before any
// data is placed) and matrices. Plans are made and destroyed inside one process-wide critical
// section, because the FFTW planner is not thread-safe; executing them is. Not copyable.
class CorrelationWorkspace {
 public:
  CorrelationWorkspace();
  ~CorrelationWorkspace();
  CorrelationWorkspace(const CorrelationWorkspace&) = delete;
  CorrelationWorkspace& operator=(const CorrelationWorkspace&) = delete;

  double* roiInput = nullptr;                  // 256 x 256, forward input
  fftw_complex* patternSpectrum = nullptr;     // 256 x 129, forward output
  fftw_complex* crossSpectrum = nullptr;       // 256 x 129, inverse input
  double* correlationOutput = nullptr;         // 256 x 256, inverse output
  fftw_plan forwardPlan = nullptr;
  fftw_plan inversePlan = nullptr;
  // The same two transforms in their two halves, for correlateRoiLean: the rows of a block of
  // LEAN_ROW_BLOCK ROI rows (real to half spectrum, from the first rows of roiInput into the
  // block's rows of patternSpectrum, or back from them into the block's rows of
  // correlationOutput), and the 129 columns of the spectrum (in place in patternSpectrum).
  fftw_plan forwardRowsPlan = nullptr;
  fftw_plan forwardColumnsPlan = nullptr;
  fftw_plan inverseColumnsPlan = nullptr;
  fftw_plan inverseRowsPlan = nullptr;
  RowMatrixXd roiMatrix;                       // current ROI, zero mean
  RowMatrixXd correlationMap;                  // current correlation; (128, 128) = no shift
  // correlateRoiLean's inverse transform: true, only the blocks of LEAN_ROW_BLOCK map rows that
  // can hold the peak or a row of its centroid window (the same peak and centroid, bit for bit);
  // false, every block (for comparisons).
  bool pruneInverse = true;
  int invertedBlocks = 0;  // blocks of map rows the last inverse transform made (of 16)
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
// not lie inside the image (or an image that is not CV_32FC1) leaves the spectrum as it is.
void computeReferenceSpectrum(const cv::Mat& referenceImage, const RoiCorners& corners, int roi,
                              ReferenceSpectra& spectra, CorrelationWorkspace& workspace);

// Position of the correlation peak: the first strict maximum above 0 in row-major order over
// rows and columns 7..249. found = false when no value there is above 0.
struct PeakLocation {
  bool found = false;
  int row = 0;
  int col = 0;
};
PeakLocation findCorrelationPeak(const RowMatrixXd& map);

// ROI shift in pixels: shiftCol along image columns (right positive), shiftRow along image rows
// (down positive): the displacement of the scan ROI's content relative to the reference ROI's.
struct RoiShift {
  double shiftCol = 0;
  double shiftRow = 0;
};

// Centroid of the squared map over the 31 x 31 window around the peak, summing only cells
// inside the map; shift = 128 - centroid. NaN shift when the peak was not found.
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
// over 2 x 2 pixel blocks (128 x 128 values) and correlated as correlateRoiLean correlates the full
// ROI. The start only has to fall inside the registration's reach (its Gauss-Newton steps bring a
// start within about a pixel to the minimum, and the band edges they follow are tens of pixels
// wide), and a 128 x 128 transform costs about a fifth of a 256 x 256 one.
constexpr int HALF_ROI_SIZE = ROI_SIZE / 2;                                  // 128
constexpr int HALF_SPECTRUM_COLUMNS = HALF_ROI_SIZE / 2 + 1;                 // 65
constexpr int HALF_SPECTRUM_SIZE = HALF_ROI_SIZE * HALF_SPECTRUM_COLUMNS;   // complex values

// roiCount spectra of 128 x 65 complex doubles (the 2 x 2-averaged ROIs, zero-frequency term 0),
// contiguous, row-major. Zero-filled on construction.
class HalfResolutionSpectra {
 public:
  explicit HalfResolutionSpectra(int roiCount)
      : data_(static_cast<size_t>(roiCount) * HALF_SPECTRUM_SIZE) {}
  std::complex<double>* spectrum(int roi) {
    return data_.data() + static_cast<size_t>(roi) * HALF_SPECTRUM_SIZE;
  }
  const std::complex<double>* spectrum(int roi) const {
    return data_.data() + static_cast<size_t>(roi) * HALF_SPECTRUM_SIZE;
  }
  int count() const { return static_cast<int>(data_.size() / HALF_SPECTRUM_SIZE); }

 private:
  std::vector<std::complex<double>> data_;
};

// Per-thread buffers and 128 x 128 plans of the half-resolution correlation (made and destroyed
// under the same process-wide lock as CorrelationWorkspace's). Not copyable.
class HalfResolutionWorkspace {
 public:
  HalfResolutionWorkspace();
  ~HalfResolutionWorkspace();
  HalfResolutionWorkspace(const HalfResolutionWorkspace&) = delete;
  HalfResolutionWorkspace& operator=(const HalfResolutionWorkspace&) = delete;

  double* roiInput = nullptr;               // 128 x 128, forward input
  fftw_complex* patternSpectrum = nullptr;  // 128 x 65, forward output
  fftw_complex* crossSpectrum = nullptr;    // 128 x 65, inverse input
  double* correlationOutput = nullptr;      // 128 x 128, inverse output; (64, 64) = no shift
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
// above 0 over rows and columns 4..124 of the 128 x 128 map (the full search window's range of
// shifts), placed to a fraction of a cell by a parabola through it and its neighbours along each
// axis, doubled and rounded. found = false when no value there is above 0 or the ROI does not lie
// inside the image.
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
