// hrstrain-refine against hrstrain on the same small scan: the same files, script headers and
// console lines, only the numbers differ; and the refined shift lines report the applied moves.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace hrstrain::e2e
