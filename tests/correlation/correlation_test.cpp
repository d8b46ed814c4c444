// ROI cross-correlation: shift recovery on a real silicon pattern, the peak and centroid rules
// on hand-made maps, and workspaces used from several threads.
//
// si_in.tiff: H. W. Ånes and J. Hjelen, NTNU 2021, kikuchipy-data "silicon_ebsd_moving_screen",
// CC BY 4.0 (see tests/data/real-si/README.md).

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "common/console.h"
#include "correlation/correlation.h"
#include "support/roi_fixtures.h"
#include "correlation/preprocess.h"

namespace hrstrain {
namespace {

// Copy of image whose ROI at (x, y), size x size px, holds the original ROI content moved
// circularly dx columns right and dy rows down (image frame, whole pixels); the rest of the
// image is unchanged.
cv::Mat withRoiMovedCircularly(const cv::Mat& image, int x, int y, int dx, int dy,
                               int size = LEGACY_ROI_SIZE) {
  cv::Mat moved = image.clone();
  const cv::Mat source = image(cv::Rect(x, y, size, size));
  cv::Mat target = moved(cv::Rect(x, y, size, size));
  for (int r = 0; r < size; ++r) {
    for (int c = 0; c < size; ++c) {
      target.at<float>(r, c) =
          source.at<float>(((r - dy) % size + size) % size, ((c - dx) % size + size) % size);
    }
  }
  return moved;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// The silicon pattern, flattened once for all tests.
class SiliconPatternTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string reason;
    ASSERT_TRUE(readPatternFile(SILICON_PATTERN, raw_, &reason)) << SILICON_PATTERN << " " << reason;
    ASSERT_EQ(raw_.size(), cv::Size(480, 480));
    prepareReferenceImage(raw_, reference_, background_);
  }
  static cv::Mat raw_;
  static cv::Mat reference_;
  static cv::Mat background_;
};
cv::Mat SiliconPatternTest::raw_;
cv::Mat SiliconPatternTest::reference_;
cv::Mat SiliconPatternTest::background_;

TEST_F(SiliconPatternTest, WholePixelMovesAreRecoveredAndPrintedColumnFirst) {
  // Two ROIs inside the screen disc, the second off-centre and not square to the image, so a
  // swapped x/y corner would read other content.
  const RoiCorners corners = cornersOf({{112, 112}, {80, 140}});
  CorrelationWorkspace workspace;
  ReferenceSpectra spectra(2);
  for (int l = 0; l < 2; ++l) computeReferenceSpectrum(reference_, corners, l, spectra, workspace);

  struct Move {
    int dx, dy;
  };
  const Move moves[] = {{0, 0},   {1, 0},     {0, -1},    {37, -12},  {-63, -81},
                        {100, 100}, {-100, -100}, {100, -100}, {-100, 100}, {5, 77}};
  std::vector<std::string> expectedLines;
  testing::internal::CaptureStdout();
  for (int l = 0; l < 2; ++l) {
    for (const Move& move : moves) {
      SCOPED_TRACE("ROI " + std::to_string(l) + " dx " + std::to_string(move.dx) + " dy " +
                   std::to_string(move.dy));
      const cv::Mat pattern =
          withRoiMovedCircularly(reference_, corners(l, 0), corners(l, 1), move.dx, move.dy);
      const RoiShift shift = measureRoiShift(pattern, corners, l, spectra, workspace);
      EXPECT_NEAR(shift.shiftCol, move.dx, 1e-9);
      EXPECT_NEAR(shift.shiftRow, move.dy, 1e-9);
      // The raw peak sits at the mirrored cell (128 - dy, 128 - dx).
      const PeakLocation peak = correlateRoi(pattern, corners, l, spectra, workspace);
      EXPECT_TRUE(peak.found);
      EXPECT_EQ(peak.row, (LEGACY_ROI_SIZE / 2) - move.dy);
      EXPECT_EQ(peak.col, (LEGACY_ROI_SIZE / 2) - move.dx);
      expectedLines.push_back(formatNumber(shift.shiftCol) + " " + formatNumber(shift.shiftRow));
      if (move.dx != 0 && move.dy != 0) {
        EXPECT_EQ(expectedLines.back(), std::to_string(move.dx) + " " + std::to_string(move.dy));
      }
    }
  }
  EXPECT_EQ(linesOf(testing::internal::GetCapturedStdout()), expectedLines);
}

TEST_F(SiliconPatternTest, BrightnessAndContrastDoNotChangeTheShift) {
  // A sub-pixel move, so that the centroid window is not symmetric about the peak and any
  // leftover pedestal would pull the centroid.
  const RoiCorners corners = cornersOf({{112, 112}});
  CorrelationWorkspace workspace;
  ReferenceSpectra spectra(1);
  computeReferenceSpectrum(reference_, corners, 0, spectra, workspace);
  cv::Mat moved, pattern;
  cv::warpAffine(raw_, moved, cv::Matx23d(1, 0, 0.4, 0, 1, -0.3), raw_.size(), cv::INTER_CUBIC);
  preparePatternImage(moved, background_, pattern);
  const PeakLocation basePeak = correlateRoi(pattern, corners, 0, spectra, workspace);
  const RoiShift base = centroidShift(workspace.correlationMap, basePeak);

  struct Change {
    double scale, offset;
  };
  for (const Change& change : {Change{1, 5000}, Change{3.7, 0}, Change{0.2, -300}}) {
    SCOPED_TRACE(std::to_string(change.scale) + " " + std::to_string(change.offset));
    cv::Mat changed;
    pattern.convertTo(changed, CV_32F, change.scale, change.offset);
    const PeakLocation peak = correlateRoi(changed, corners, 0, spectra, workspace);
    const RoiShift shift = centroidShift(workspace.correlationMap, peak);
    // Only the rounding of the changed float pixels differs.
    EXPECT_NEAR(shift.shiftCol, base.shiftCol, 1e-6);
    EXPECT_NEAR(shift.shiftRow, base.shiftRow, 1e-6);
  }
}

TEST_F(SiliconPatternTest, SubPixelTranslationGivesTheRightSignAndSize) {
  // The raw pattern translated by interpolation, then flattened like a scan pattern. The plain
  // centroid is biased towards the whole-pixel peak (0.4 px reads about 0.12, 0.5 px about
  // 0.98 on this pattern), so only the sign and the order of magnitude are checked.
  const RoiCorners corners = cornersOf({{112, 112}});
  CorrelationWorkspace workspace;
  ReferenceSpectra spectra(1);
  computeReferenceSpectrum(reference_, corners, 0, spectra, workspace);
  struct Move {
    double dx, dy;
  };
  for (const Move& move : {Move{0.4, -0.3}, Move{-0.25, 0.5}, Move{1.5, 0.7}}) {
    SCOPED_TRACE(std::to_string(move.dx) + " " + std::to_string(move.dy));
    const cv::Matx23d translation(1, 0, move.dx, 0, 1, move.dy);
    cv::Mat moved, patternImage;
    cv::warpAffine(raw_, moved, translation, raw_.size(), cv::INTER_CUBIC, cv::BORDER_REFLECT_101);
    preparePatternImage(moved, background_, patternImage);
    const PeakLocation peak = correlateRoi(patternImage, corners, 0, spectra, workspace);
    const RoiShift shift = centroidShift(workspace.correlationMap, peak);
    for (const auto& [measured, expected] :
         {std::pair{shift.shiftCol, move.dx}, std::pair{shift.shiftRow, move.dy}}) {
      EXPECT_GT(measured * expected, 0) << measured;  // same sign
      EXPECT_GT(std::abs(measured), std::abs(expected) / 10) << measured;
      EXPECT_LT(std::abs(measured), std::abs(expected) * 3) << measured;
    }
  }
}

TEST_F(SiliconPatternTest, LeanCorrelationFindsTheSamePeakAndShift) {
  // hrstrain-map's path leaves the mean in the ROI and zeroes the zero-frequency term of its
  // spectrum instead: the same correlation up to rounding. Sub-pixel moves (the centroid window
  // is then asymmetric, so a leftover pedestal would pull it) and a pattern with a large offset
  // and gain (a mean far from zero is where dropping the subtraction could go wrong). The third
  // ROI does not lie inside the pattern.
  const RoiCorners corners = cornersOf({{112, 112}, {80, 140}, {300, 300}});
  CorrelationWorkspace workspace;
  ReferenceSpectra spectra(3);
  for (int l = 0; l < 3; ++l) computeReferenceSpectrum(reference_, corners, l, spectra, workspace);
  struct Case {
    double dx, dy, gain, offset;
  };
  for (const Case& move : {Case{0.4, -0.3, 1, 0}, Case{-0.25, 0.5, 1, 0}, Case{1.5, 0.7, 1, 0},
                           Case{-3.3, 2.6, 3.7, 5e4}}) {
    cv::Mat moved, pattern;
    cv::warpAffine(raw_, moved, cv::Matx23d(1, 0, move.dx, 0, 1, move.dy), raw_.size(),
                   cv::INTER_CUBIC, cv::BORDER_REFLECT_101);
    preparePatternImage(moved, background_, pattern);
    pattern.convertTo(pattern, CV_32F, move.gain, move.offset);
    for (int l = 0; l < 2; ++l) {
      SCOPED_TRACE(std::to_string(move.dx) + " " + std::to_string(move.dy) + " ROI " +
                   std::to_string(l));
      const PeakLocation peak = correlateRoi(pattern, corners, l, spectra, workspace);
      const RoiShift shift = centroidShift(workspace.correlationMap, peak);
      const PeakLocation leanPeak = correlateRoiLean(pattern, corners, l, spectra, workspace);
      const RoiShift leanShift = leanCentroidShift(workspace, leanPeak);
      ASSERT_TRUE(peak.found);
      EXPECT_TRUE(leanPeak.found);
      EXPECT_EQ(leanPeak.row, peak.row);
      EXPECT_EQ(leanPeak.col, peak.col);
      EXPECT_NEAR(leanShift.shiftCol, shift.shiftCol, 1e-9);
      EXPECT_NEAR(leanShift.shiftRow, shift.shiftRow, 1e-9);
      EXPECT_GT(std::abs(shift.shiftCol), 0.01);  // a real sub-pixel centroid, not a tie at 0
    }
    const PeakLocation outside = correlateRoiLean(pattern, corners, 2, spectra, workspace);
    EXPECT_FALSE(outside.found);
    EXPECT_TRUE(std::isnan(leanCentroidShift(workspace, outside).shiftCol));
  }
}

TEST_F(SiliconPatternTest, PrunedInverseGivesTheWholeMapsPeakAndCentroidBitForBit) {
  // The lean correlation transforms back only the blocks of map rows whose bound reaches the
  // best value found, and those of the peak's centroid window. Each case is run with every block
  // transformed and searched in order (pruneInverse false) and then pruned: the same peak, the
  // same centroid bit for bit, and the window's values identical. Circular moves put the peak
  // anywhere in the window, at its first and last rows' blocks included (the centroid window is
  // then clipped to the map); noise does not correlate (the bounds of many rows reach its best
  // value, so many blocks are made, out of order); a flat pattern has no peak, and a NaN pixel
  // makes every bound unusable (nothing may be left out).
  const RoiCorners corners = cornersOf({{112, 112}});
  CorrelationWorkspace workspace;
  ReferenceSpectra spectra(1);
  computeReferenceSpectrum(reference_, corners, 0, spectra, workspace);
  auto shifted = [&](double dx, double dy) {
    cv::Mat moved, pattern;
    cv::warpAffine(raw_, moved, cv::Matx23d(1, 0, dx, 0, 1, dy), raw_.size(), cv::INTER_CUBIC,
                   cv::BORDER_REFLECT_101);
    preparePatternImage(moved, background_, pattern);
    return pattern;
  };
  cv::Mat noise(480, 480, CV_32F);
  cv::RNG(7).fill(noise, cv::RNG::UNIFORM, 0, 40000);
  cv::Mat withNan = shifted(0.4, -0.3);
  withNan.at<float>(200, 200) = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    cv::Mat pattern;
    int maxBlocks;  // at most this many blocks transformed back when pruned
  };
  const Case cases[] = {
      {"sub-pixel move", shifted(0.4, -0.3), 4},
      {"move of a few pixels", shifted(-3.3, 2.6), 4},
      {"circular move, peak on row 13",
       withRoiMovedCircularly(reference_, 112, 112, 30, 115), 4},
      {"circular move, peak on row 246",
       withRoiMovedCircularly(reference_, 112, 112, -20, -118), 4},
      {"circular move, peak on row 7", withRoiMovedCircularly(reference_, 112, 112, 0, 121), 4},
      {"noise", noise, 16},
      {"flat pattern", cv::Mat(480, 480, CV_32F, cv::Scalar(1000)), 16},
      {"NaN pixel", withNan, 16},
  };
  std::vector<double> wholeMap(static_cast<size_t>(LEGACY_ROI_SIZE) * LEGACY_ROI_SIZE);
  int fewest = LEAN_ROW_BLOCK;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    workspace.pruneInverse = false;
    const PeakLocation whole = correlateRoiLean(c.pattern, corners, 0, spectra, workspace);
    const RoiShift wholeShift = leanCentroidShift(workspace, whole);
    EXPECT_EQ(workspace.invertedBlocks, 16);
    std::memcpy(wholeMap.data(), workspace.correlationOutput, sizeof(double) * wholeMap.size());
    // Left over from the whole run, so that a row the pruned run should have made and did not
    // would show as different.
    std::fill_n(workspace.correlationOutput, wholeMap.size(), -1.0);

    workspace.pruneInverse = true;
    const PeakLocation pruned = correlateRoiLean(c.pattern, corners, 0, spectra, workspace);
    const RoiShift prunedShift = leanCentroidShift(workspace, pruned);
    EXPECT_LE(workspace.invertedBlocks, c.maxBlocks);
    ASSERT_EQ(pruned.found, whole.found);
    if (!whole.found) {
      EXPECT_TRUE(std::isnan(prunedShift.shiftCol) && std::isnan(prunedShift.shiftRow));
      if (std::string(c.name) == "NaN pixel") {
        EXPECT_EQ(workspace.invertedBlocks, 16);
      }
      continue;
    }
    fewest = std::min(fewest, workspace.invertedBlocks);
    EXPECT_EQ(pruned.row, whole.row);
    EXPECT_EQ(pruned.col, whole.col);
    EXPECT_EQ(std::memcmp(&prunedShift, &wholeShift, sizeof(RoiShift)), 0)
        << prunedShift.shiftCol << " " << prunedShift.shiftRow << " against "
        << wholeShift.shiftCol << " " << wholeShift.shiftRow;
    const int firstRow =
        std::max(0, whole.row - correlationWindow(LEGACY_ROI_SIZE).centroidHalfWidth);
    const int lastRow = std::min(LEGACY_ROI_SIZE - 1,
                                 whole.row + correlationWindow(LEGACY_ROI_SIZE).centroidHalfWidth);
    const size_t offset = static_cast<size_t>(firstRow) * LEGACY_ROI_SIZE;
    EXPECT_EQ(std::memcmp(workspace.correlationOutput + offset, wholeMap.data() + offset,
                          sizeof(double) * LEGACY_ROI_SIZE * (lastRow - firstRow + 1)),
              0);
  }
  EXPECT_LE(fewest, 3);  // a correlated ROI needs its peak's block and the window's only
}

TEST_F(SiliconPatternTest, FastPathsMatchTheDefinedArithmeticBitForBit) {
  const RoiCorners corners = cornersOf({{80, 140}});
  CorrelationWorkspace workspace;
  ReferenceSpectra spectra(1);
  computeReferenceSpectrum(reference_, corners, 0, spectra, workspace);
  cv::Mat moved, patternImage;
  cv::warpAffine(raw_, moved, cv::Matx23d(1, 0, 2.3, 0, 1, -4.1), raw_.size());
  preparePatternImage(moved, background_, patternImage);
  correlateRoi(patternImage, corners, 0, spectra, workspace);
  const RowMatrixXd map = workspace.correlationMap;

  // ROI as doubles with the mean of all 65536 values removed: still in roiInput, since the
  // forward transform does not overwrite its input.
  cv::Mat roi;
  patternImage(cv::Rect(80, 140, LEGACY_ROI_SIZE, LEGACY_ROI_SIZE)).convertTo(roi, CV_64F, 1);
  RowMatrixXd expectedRoi =
      Eigen::Map<const RowMatrixXd>(roi.ptr<double>(), LEGACY_ROI_SIZE, LEGACY_ROI_SIZE);
  expectedRoi.array() -= expectedRoi.sum() / 65536;
  EXPECT_EQ(std::memcmp(workspace.roiInput, expectedRoi.data(), sizeof(double) * 65536), 0);
  EXPECT_EQ(std::memcmp(workspace.roiMatrix.data(), expectedRoi.data(), sizeof(double) * 65536), 0);

  // Cross spectrum term by term as s * R * conj(P), then the same inverse plan.
  const std::complex<double>* R = spectra.spectrum(0);
  for (int m = 0; m < LEGACY_ROI_SIZE; ++m) {
    for (int n = 0; n < spectrumColumns(LEGACY_ROI_SIZE); ++n) {
      const int i = m * spectrumColumns(LEGACY_ROI_SIZE) + n;
      const double s = std::pow(-1.0, m + n);
      const double reP = workspace.patternSpectrum[i][0], imP = workspace.patternSpectrum[i][1];
      workspace.crossSpectrum[i][0] = s * (R[i].real() * reP + imP * R[i].imag());
      workspace.crossSpectrum[i][1] = s * (reP * R[i].imag() - imP * R[i].real());
    }
  }
  fftw_execute(workspace.inversePlan);
  EXPECT_EQ(std::memcmp(workspace.correlationOutput, map.data(), sizeof(double) * 65536), 0);
}

TEST_F(SiliconPatternTest, NothingToCorrelateGivesNaNWithoutReadingOutside) {
  const RoiCorners corners = cornersOf({{112, 112}, {225, 0}, {-1, 10}, {10, 300}});
  CorrelationWorkspace workspace;
  ReferenceSpectra spectra(4);
  for (int l = 0; l < 4; ++l) computeReferenceSpectrum(reference_, corners, l, spectra, workspace);
  // ROIs 1..3 reach past the 480 x 480 image: their spectra are left as zero-filled.
  for (int l = 1; l < 4; ++l) {
    for (size_t i = 0; i < spectrumSize(LEGACY_ROI_SIZE); ++i)
      ASSERT_EQ(spectra.spectrum(l)[i], 0.0) << l;
  }

  // A flat ROI has nothing left after its mean is removed; ROIs outside the image are refused.
  const cv::Mat flat(480, 480, CV_32F, cv::Scalar(40000));
  testing::internal::CaptureStdout();
  const RoiShift flatShift = measureRoiShift(flat, corners, 0, spectra, workspace);
  const RoiShift outsideShift = measureRoiShift(reference_, corners, 3, spectra, workspace);
  const RoiShift badIndex = measureRoiShift(reference_, corners, 4, spectra, workspace);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "nan nan\nnan nan\nnan nan\n");
  for (const RoiShift& shift : {flatShift, outsideShift, badIndex}) {
    EXPECT_TRUE(std::isnan(shift.shiftCol));
    EXPECT_TRUE(std::isnan(shift.shiftRow));
  }
  EXPECT_FALSE(correlateRoi(reference_, corners, 2, spectra, workspace).found);
}

TEST(CorrelationPeakTest, SearchWindowAndTieRules) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct Cell {
    int row, col;
    double value;
  };
  struct Case {
    const char* name;
    double fill;
    std::vector<Cell> cells;
    bool found;
    int row, col;
  };
  const Case cases[] = {
      {"equal maxima: first in row-major order", 0,
       {{120, 10, 5}, {100, 80, 5}, {100, 60, 5}, {99, 249, 4}}, true, 100, 60},
      {"row and column 7 are searched", 0, {{7, 7, 1}}, true, 7, 7},
      {"row 249 and column 249 are searched", 0, {{249, 249, 1}}, true, 249, 249},
      {"rows and columns 0..6 and 250..255 are not", 0,
       {{250, 100, 9}, {100, 250, 9}, {6, 100, 9}, {100, 6, 9}, {255, 255, 9}, {120, 130, 1}},
       true, 120, 130},
      {"NaN never wins", 0, {{50, 50, nan}, {60, 60, 2}, {70, 70, nan}}, true, 60, 60},
      {"only values above 0 can win", -1, {{0, 0, 5}, {255, 255, 5}, {128, 128, 0}}, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RowMatrixXd map = RowMatrixXd::Constant(LEGACY_ROI_SIZE, LEGACY_ROI_SIZE, c.fill);
    for (const Cell& cell : c.cells) map(cell.row, cell.col) = cell.value;
    const PeakLocation peak = findCorrelationPeak(map);
    EXPECT_EQ(peak.found, c.found);
    if (c.found) {
      EXPECT_EQ(peak.row, c.row);
      EXPECT_EQ(peak.col, c.col);
    } else {
      const RoiShift shift = centroidShift(map, peak);
      EXPECT_TRUE(std::isnan(shift.shiftCol));
      EXPECT_TRUE(std::isnan(shift.shiftRow));
    }
  }
}

TEST(CorrelationPeakTest, CentroidWeighsSquaredValuesInsideTheMap) {
  // Equal magnitudes pull equally, whatever their sign; cells beyond +-15 are ignored.
  for (double neighbour : {-10.0, 10.0}) {
    SCOPED_TRACE(neighbour);
    RowMatrixXd map = RowMatrixXd::Zero(LEGACY_ROI_SIZE, LEGACY_ROI_SIZE);
    map(128, 128) = 10;
    map(128, 138) = neighbour;
    map(128, 144) = 50;
    map(112, 128) = 50;
    PeakLocation peak;
    peak.found = true;
    peak.row = 128;
    peak.col = 128;
    const RoiShift shift = centroidShift(map, peak);
    EXPECT_DOUBLE_EQ(shift.shiftCol, 128 - (128 * 100 + 138 * 100) / 200.0);
    EXPECT_DOUBLE_EQ(shift.shiftRow, 0);
  }

  // Peak at row 7, column 249: the window rows -8..22 and columns 234..264 are clipped to the
  // map. (8, 8) follows (7, 263) in memory, so reading past the row end would count it.
  RowMatrixXd map = RowMatrixXd::Zero(LEGACY_ROI_SIZE, LEGACY_ROI_SIZE);
  map(7, 249) = 4;
  map(0, 255) = 2;
  map(8, 8) = 3;
  map(255, 249) = 3;
  const PeakLocation peak = findCorrelationPeak(map);
  ASSERT_TRUE(peak.found);
  ASSERT_EQ(peak.row, 7);
  ASSERT_EQ(peak.col, 249);
  const RoiShift shift = centroidShift(map, peak);
  EXPECT_DOUBLE_EQ(shift.shiftCol, 128 - (249 * 16 + 255 * 4) / 20.0);
  EXPECT_DOUBLE_EQ(shift.shiftRow, 128 - (7 * 16 + 0 * 4) / 20.0);
}

TEST_F(SiliconPatternTest, WorkspacesMadeInConcurrentThreadsAgree) {
  const RoiCorners corners = cornersOf({{112, 112}});
  const cv::Mat pattern = withRoiMovedCircularly(reference_, 112, 112, -21, 9);
  cv::Mat subPixel;
  cv::warpAffine(pattern, subPixel, cv::Matx23d(1, 0, 0.3, 0, 1, 0.6), pattern.size());

  struct Result {
    RowMatrixXd map;
    RoiShift shift;
  };
  const auto run = [&](Result& result) {
    CorrelationWorkspace workspace;
    ReferenceSpectra spectra(1);
    computeReferenceSpectrum(reference_, corners, 0, spectra, workspace);
    const PeakLocation peak = correlateRoi(subPixel, corners, 0, spectra, workspace);
    result.map = workspace.correlationMap;
    result.shift = centroidShift(workspace.correlationMap, peak);
  };
  Result single;
  run(single);

  // Both threads plan at the same moment; the planner lock keeps FFTW's state consistent.
  std::atomic<int> ready{0};
  Result results[2];
  std::vector<std::thread> threads;
  for (Result& result : results) {
    threads.emplace_back([&] {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      run(result);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const Result& result : results) {
    EXPECT_TRUE(result.map == single.map);
    EXPECT_EQ(result.shift.shiftCol, single.shift.shiftCol);
    EXPECT_EQ(result.shift.shiftRow, single.shift.shiftRow);
  }
  EXPECT_NEAR(single.shift.shiftCol, -20.7, 0.5);
  EXPECT_NEAR(single.shift.shiftRow, 9.6, 0.5);
}

// The correlation window follows the ROI size: the 256 px values, and the rule (searchFirst =
// max(2, round(7 n / 256)), searchEnd = n - searchFirst + 1, centroid half-width max(2,
// round(15 n / 256))) worked by hand for other sizes.
TEST(CorrelationWindowTest, ScalesWithTheRoiSize) {
  const struct {
    int size, first, end, halfWidth;
  } cases[] = {{256, 7, 250, 15}, {128, 4, 125, 8}, {32, 2, 31, 2},
               {64, 2, 63, 4},    {160, 4, 157, 9}, {512, 14, 499, 30}};
  for (const auto& c : cases) {
    const CorrelationWindow w = correlationWindow(c.size);
    EXPECT_EQ(w.searchFirst, c.first) << c.size;
    EXPECT_EQ(w.searchEnd, c.end) << c.size;
    EXPECT_EQ(w.centroidHalfWidth, c.halfWidth) << c.size;
  }
  EXPECT_THROW(CorrelationWorkspace(100), std::invalid_argument);  // not a multiple of 16
  EXPECT_THROW(HalfResolutionWorkspace(2048), std::invalid_argument);
}

// Whole-pixel moves at ROI sizes from 32 to 320 px: the content of ROIs of that size moved
// circularly by (dx, dy) correlates into a map that is the autocorrelation moved by (dx, dy), so
// the plain and the lean correlation put the peak at (size / 2 - dy, size / 2 - dx), the
// whole-pixel shift is (dx, dy), and the centroid of the (symmetric) squared peak is (dx, dy) to
// rounding; the half-resolution start finds even moves exactly. Workspaces and spectra of
// another size are not mixed: a 256 px workspace against these spectra finds nothing.
TEST_F(SiliconPatternTest, WholePixelMovesAreRecoveredAtEveryRoiSize) {
  const struct { int dx, dy; } moves[] = {{0, 0}, {4, -2}, {-6, 8}};
  for (int size : {32, 48, 64, 96, 160, 240, 320}) {
    // Two ROIs inside the screen: the centred one and one off-centre.
    const int centre = (480 - size) / 2;
    const RoiCorners corners =
        cornersOf({{centre, centre}, {centre - size / 4, centre + size / 8}});
    CorrelationWorkspace workspace(size);
    HalfResolutionWorkspace halfWorkspace(size);
    ReferenceSpectra spectra(2, size);
    HalfResolutionSpectra halfSpectra(2, size);
    for (int l = 0; l < 2; ++l) {
      computeReferenceSpectrum(reference_, corners, l, spectra, workspace);
      computeHalfResolutionSpectrum(reference_, corners, l, halfSpectra, halfWorkspace);
    }
    for (const auto& move : moves) {
      for (int l = 0; l < 2; ++l) {
        SCOPED_TRACE("ROI size " + std::to_string(size) + " ROI " + std::to_string(l) + " move " +
                     std::to_string(move.dx) + ", " + std::to_string(move.dy));
        const cv::Mat pattern = withRoiMovedCircularly(reference_, corners(l, 0), corners(l, 1),
                                                       move.dx, move.dy, size);
        const PeakLocation peak = correlateRoi(pattern, corners, l, spectra, workspace);
        ASSERT_TRUE(peak.found);
        EXPECT_EQ(peak.row, size / 2 - move.dy);
        EXPECT_EQ(peak.col, size / 2 - move.dx);
        EXPECT_EQ(peak.centre, size / 2);
        const RoiShift shift = centroidShift(workspace.correlationMap, peak);
        EXPECT_NEAR(shift.shiftCol, move.dx, 1e-6);
        EXPECT_NEAR(shift.shiftRow, move.dy, 1e-6);
        const PeakLocation lean = correlateRoiLean(pattern, corners, l, spectra, workspace);
        ASSERT_TRUE(lean.found);
        EXPECT_EQ(lean.row, peak.row);
        EXPECT_EQ(lean.col, peak.col);
        const RoiShift leanShift = leanCentroidShift(workspace, lean);
        EXPECT_NEAR(leanShift.shiftCol, shift.shiftCol, 1e-9);
        EXPECT_NEAR(leanShift.shiftRow, shift.shiftRow, 1e-9);
        const WholePixelShift start =
            halfResolutionShift(pattern, corners, l, halfSpectra, halfWorkspace);
        ASSERT_TRUE(start.found);
        EXPECT_EQ(start.col, move.dx);
        EXPECT_EQ(start.row, move.dy);
      }
    }
    // Spectra of this size against a workspace of another: not correlated.
    CorrelationWorkspace other(size == 256 ? 128 : 256);
    EXPECT_FALSE(correlateRoiLean(reference_, corners, 0, spectra, other).found);
    EXPECT_FALSE(correlateRoi(reference_, corners, 0, spectra, other).found);
  }
}

}  // namespace
}  // namespace hrstrain
