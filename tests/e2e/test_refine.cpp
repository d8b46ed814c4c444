// hrstrain-refine against hrstrain on the same small scan: the same files, script headers and
// console lines, only the numbers differ; the refined shift lines report applied sub-pixel
// moves to a few thousandths of a pixel; and the closing summary names why ROIs were not
// measured.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "correlation/preprocess.h"
#include "correlation/translate_image.h"
#include "e2e_support.h"

namespace hrstrain::e2e {
namespace {

const std::string HRSTRAIN = binaryPath("src/app/hrstrain");
const std::string HRSTRAIN_REFINE = binaryPath("src/app/hrstrain-refine");

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

const std::regex SHIFT_LINE("(-?[0-9.e+-]+|-?nan) (-?[0-9.e+-]+|-?nan)");

// The console lines with every ROI shift line replaced by a marker.
std::vector<std::string> consoleShape(const std::string& out) {
  std::vector<std::string> lines = linesOf(out);
  for (std::string& line : lines)
    if (std::regex_match(line, SHIFT_LINE)) line = "<shift line>";
  return lines;
}

TEST(Refine, SameFilesHeadersAndConsoleLinesAsHrstrainApartFromTheNumbers) {
  TempDir plainDir;
  TempDir refinedDir;
  const int rows = 2, columns = 3;
  writeSmallScan(plainDir.path(), rows, columns);
  const SmallScan scan = writeSmallScan(refinedDir.path(), rows, columns);
  const int roiCount = static_cast<int>(scan.config.roiCorners.rows());
  // One thread, so that both consoles list the points in the same order.
  const RunResult plain = runProgram(HRSTRAIN, plainDir.path(), {{"OMP_NUM_THREADS", "1"}});
  const RunResult refined =
      runProgram(HRSTRAIN_REFINE, refinedDir.path(), {{"OMP_NUM_THREADS", "1"}});
  ASSERT_EQ(plain.exitStatus, 0) << plain.err;
  ASSERT_EQ(refined.exitStatus, 0) << refined.err;
  EXPECT_EQ(refined.err, "");

  EXPECT_EQ(listFiles(refinedDir.path()), listFiles(plainDir.path()));
  const std::regex cbrange("set cbrange \\[[^:\\]]+:[^:\\]]+\\]");
  for (const auto& name : scriptNames()) {
    SCOPED_TRACE(name);
    const std::vector<std::string> a = linesOf(readFile(plainDir.path() / name));
    const std::vector<std::string> b = linesOf(readFile(refinedDir.path() / name));
    ASSERT_GT(a.size(), 16u);
    ASSERT_EQ(b.size(), a.size());
    for (size_t i = 0; i < 16; ++i) {
      if (std::regex_match(a[i], cbrange)) {
        EXPECT_TRUE(std::regex_match(b[i], cbrange)) << b[i];  // the colour range follows the data
      } else {
        EXPECT_EQ(b[i], a[i]) << "header line " << i + 1;
      }
    }
    // Data block: the same shape, a finite number in every cell.
    for (size_t i = 17; i < b.size(); ++i) {
      std::istringstream plainCells(a[i]), refinedCells(b[i]);
      std::string cell;
      int plainCount = 0, refinedCount = 0;
      while (plainCells >> cell) ++plainCount;
      while (refinedCells >> cell) {
        ++refinedCount;
        EXPECT_TRUE(std::isfinite(std::strtod(cell.c_str(), nullptr))) << cell;
      }
      EXPECT_EQ(refinedCount, plainCount) << "data line " << i + 1;
    }
  }

  const std::vector<std::string> shape = consoleShape(refined.out);
  EXPECT_EQ(shape, consoleShape(plain.out));
  EXPECT_EQ(std::count(shape.begin(), shape.end(), "<shift line>"), roiCount * rows * columns);

  // Point (r, c) of the scan is the reference moved (c % 3 - 1, r % 2) whole pixels, background
  // included. The background moving with the bands leaves a ramp after flattening that biases
  // any estimator by some per cent of the move (see bench/refine_accuracy), so the check is that
  // each line names the applied move to the nearest pixel: column shift first, right and down
  // positive, points column by column, ROIs in order.
  std::smatch m;
  size_t line = 0;
  const std::vector<std::string> lines = linesOf(refined.out);
  for (int c = 0; c < columns; ++c) {
    for (int r = 0; r < rows; ++r) {
      for (int l = 0; l < roiCount; ++l, ++line) {
        SCOPED_TRACE("point " + std::to_string(r) + ", " + std::to_string(c) + " ROI " +
                     std::to_string(l));
        ASSERT_LT(line, lines.size());
        ASSERT_TRUE(std::regex_match(lines[line], m, SHIFT_LINE)) << lines[line];
        EXPECT_EQ(std::lround(std::stod(m[1])), c % 3 - 1) << lines[line];
        EXPECT_EQ(std::lround(std::stod(m[2])), r % 2) << lines[line];
      }
      ++line;  // the point's "Completed" line
    }
  }
}

// The shift lines of a one-thread run, point by point (column by column, rows inside), ROIs in
// order, each followed by the point's "Completed" line.
std::vector<std::vector<std::pair<double, double>>> shiftsByPoint(const std::string& out,
                                                                  int points, int roiCount) {
  std::vector<std::vector<std::pair<double, double>>> shifts;
  const std::vector<std::string> lines = linesOf(out);
  size_t line = 0;
  std::smatch m;
  for (int p = 0; p < points; ++p) {
    shifts.emplace_back();
    for (int l = 0; l < roiCount; ++l, ++line) {
      if (line >= lines.size() || !std::regex_match(lines[line], m, SHIFT_LINE)) return shifts;
      shifts.back().emplace_back(std::stod(m[1]), std::stod(m[2]));
    }
    ++line;  // "Completed n/N"
  }
  return shifts;
}

// Sub-pixel moves, made so that the truth is exact: the Kikuchi bands of the silicon pattern
// move over a background that stays put (raw / background translated by a Fourier phase shift,
// then multiplied back), with the background the program will estimate from the reference, so
// that flattening recovers an exact translation of the flattened reference. Every move component
// lies 0.05 px or more from a whole pixel, so an estimator that returned the whole-pixel peak
// (or stopped a step early) would be off by 25 times the tolerance or more; the registration is accurate to
// about 1e-5 px here, and the console prints six significant digits.
TEST(Refine, SubPixelMovesAreReportedToAFewThousandthsOfAPixel) {
  TempDir dir;
  const int rows = 2, columns = 3;
  const SmallScan scan = writeSmallScan(dir.path(), rows, columns);
  const int roiCount = static_cast<int>(scan.config.roiCorners.rows());
  const cv::Mat raw = siliconPattern();
  cv::Mat flattened, background;
  prepareReferenceImage(raw, flattened, background);
  cv::Mat content;
  raw.convertTo(content, CV_64F);
  cv::Mat divisor;
  background.convertTo(divisor, CV_64F);
  cv::divide(content, divisor, content);
  auto moveOf = [](int r, int c) {
    return std::make_pair(-0.83 + 0.61 * c + 0.07 * r, 0.29 - 0.47 * r + 0.13 * c);  // px
  };
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) {
      const auto [dx, dy] = moveOf(r, c);
      cv::Mat moved;  // 32-bit float TIFF: no rounding of the pattern values
      cv::multiply(fourierTranslated(content, dx, dy), background, moved, 1, CV_32F);
      ASSERT_TRUE(cv::imwrite(
          (dir.path() / "p" / ("s" + std::to_string(r) + "_" + std::to_string(c) + ".tiff"))
              .string(),
          moved));
    }
  const RunResult refined = runProgram(HRSTRAIN_REFINE, dir.path(), {{"OMP_NUM_THREADS", "1"}});
  ASSERT_EQ(refined.exitStatus, 0) << refined.err;
  const auto shifts = shiftsByPoint(refined.out, rows * columns, roiCount);
  ASSERT_EQ(shifts.size(), static_cast<size_t>(rows * columns)) << refined.out;
  int point = 0;
  for (int c = 0; c < columns; ++c)
    for (int r = 0; r < rows; ++r, ++point) {
      const auto [dx, dy] = moveOf(r, c);
      ASSERT_EQ(shifts[point].size(), static_cast<size_t>(roiCount)) << refined.out;
      for (int l = 0; l < roiCount; ++l) {
        SCOPED_TRACE("point " + std::to_string(r) + ", " + std::to_string(c) + " ROI " +
                     std::to_string(l));
        EXPECT_NEAR(shifts[point][l].first, dx, 2e-3);
        EXPECT_NEAR(shifts[point][l].second, dy, 2e-3);
      }
    }
}

// A NaN area in one ROI of one pattern: that ROI's correlation has no peak. Both programs print
// the same per-point line; the closing line is each program's own, unchanged, and only
// hrstrain-refine adds the count of every outcome of its ROI measurements.
TEST(Refine, ClosingSummaryCountsTheRoiOutcomes) {
  TempDir plainDir, refinedDir;
  for (const TempDir* dir : {&plainDir, &refinedDir}) {
    writeSmallScan(dir->path(), 2, 2);
    cv::Mat image;
    const std::string path = (dir->path() / "p/s1_0.tiff").string();
    cv::imread(path, cv::IMREAD_UNCHANGED).convertTo(image, CV_32F);
    image(cv::Rect(100, 100, 20, 20)).setTo(std::nanf(""));  // inside ROI 0 only
    ASSERT_TRUE(cv::imwrite(path, image));
  }
  const RunResult plain = runProgram(HRSTRAIN, plainDir.path(), {{"OMP_NUM_THREADS", "2"}});
  const RunResult refined =
      runProgram(HRSTRAIN_REFINE, refinedDir.path(), {{"OMP_NUM_THREADS", "2"}});
  const std::string pointLine = "hrstrain: scan point (row 1, column 0): pattern 'p/s1_0.tiff': "
                                "1 of 4 ROIs could not be measured; the point is NaN\n";
  EXPECT_EQ(plain.exitStatus, 0);
  EXPECT_EQ(plain.err, pointLine +
                           "hrstrain: 1 ROI measurement(s) found no correlation peak; their "
                           "points are NaN in the maps\n");
  EXPECT_EQ(refined.exitStatus, 0);
  EXPECT_EQ(refined.err, pointLine +
                             "hrstrain: 1 ROI measurement(s) found no correlation peak or no "
                             "converged registration; their points are NaN in the maps\n"
                             "hrstrain: ROI outcomes: 15 converged, 1 no correlation peak\n");
}

}  // namespace
}  // namespace hrstrain::e2e
