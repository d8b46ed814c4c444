// End-to-end runs of the real hrstrain binary in a temporary working directory.
#include <cmath>
#include <cstdlib>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "e2e_support.h"

namespace hrstrain::e2e {
namespace {

// Runs the program as a child process in a fresh temporary directory and judges it by what can be
// seen from outside: exit status, console text and script files. A test writes its input, unless
// it is about a missing configuration, then runs the program and reads the results back, with
// scriptData() turning a script into rows of numbers. Thread counts are set through
// OMP_NUM_THREADS: the order of console lines is checked with one thread, and with two the set of
// progress counts.
const std::string HRSTRAIN = binaryPath("src/app/hrstrain");

// The data block of a script as numbers (NaN for a cell that holds no number), row by row.
std::vector<std::vector<double>> scriptData(const fs::path& script) {
  std::istringstream in(readFile(script));
  std::string line;
  int lineNumber = 0;
  std::vector<std::vector<double>> rows;
  while (std::getline(in, line)) {
    if (++lineNumber <= 17) continue;  // 16 header lines and the empty line after splot
    std::istringstream fields(line);
    std::vector<double> row;
    std::string token;
    while (fields >> token) {
      char* end = nullptr;
      const double v = std::strtod(token.c_str(), &end);
      // strtod stops at the first character it cannot use, so a cell counts as a number when
      // nothing is left over: "1.5" gives 1.5, "1.5x" gives NaN.
      row.push_back(end && *end == '\0' ? v : std::nan(""));
    }
    rows.push_back(row);
  }
  return rows;
}

int countMatches(const std::string& text, const std::string& pattern) {
  const std::regex re(pattern);
  return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), re),
                                        std::sregex_iterator()));
}

TEST(Run, MissingConfigPrintsTheMessageAndTouchesNothing) {
  TempDir dir;
  const RunResult r = runProgram(HRSTRAIN, dir.path(), {}, {"--help", "config"});
  EXPECT_EQ(r.exitStatus, 0);
  // The whole output is compared, so even a line break after the message would fail.
  EXPECT_EQ(r.out, "Error in opening config file...(this may or may not be on purpose)");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(listFiles(dir.path()).empty());
}

// "--version" as the only argument prints the version and reads nothing; with anything else on
// the command line the arguments are ignored as before (the missing-config stop).
TEST(Run, VersionAloneIsTheOnlyArgumentThatIsNotIgnored) {
  for (const std::string name : {"hrstrain", "hrstrain-refine"}) {
    TempDir dir;
    const std::string program = binaryPath("src/app/" + name);
    RunResult r = runProgram(program, dir.path(), {}, {"--version"});
    EXPECT_EQ(r.exitStatus, 0) << name;
    EXPECT_EQ(r.out, name + " " + EXPECTED_VERSION + "\n");
    EXPECT_EQ(r.err, "");
    r = runProgram(program, dir.path(), {}, {"--version", "x"});
    EXPECT_EQ(r.exitStatus, 0) << name;
    EXPECT_EQ(r.out, "Error in opening config file...(this may or may not be on purpose)") << name;
    EXPECT_TRUE(listFiles(dir.path()).empty()) << name;
  }
}

TEST(Run, SmallScanWritesTenScriptsAndEveryProgressCountOnce) {
  TempDir dir;
  writeSmallScan(dir.path(), 2, 3);
  const RunResult r = runProgram(HRSTRAIN, dir.path(), {{"OMP_NUM_THREADS", "2"}});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (const auto& name : scriptNames()) EXPECT_TRUE(fs::exists(dir.path() / name)) << name;
  EXPECT_EQ(countMatches(r.out, "Opening gnuplot\\.\\.\\. succeded\\.\n"), 10);
  int shiftLines = 0;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    shiftLines += std::regex_match(line, std::regex("-?[0-9.e+-]+ -?[0-9.e+-]+"));
  // Four ROIs at six points give 24 lines. The pattern does not match nan, so an unmeasured ROI
  // lowers the count.
  EXPECT_EQ(shiftLines, 4 * 6);
  // A multiset keeps duplicates: if two threads both reported 3, it would hold 3 twice and differ
  // from 1 to 6. The order of the reports is left open.
  std::multiset<int> counts;
  std::smatch m;
  const std::regex completed("Completed ([0-9]+)/6\n");
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), completed);
       it != std::sregex_iterator(); ++it)
    counts.insert(std::stoi((*it)[1]));
  EXPECT_EQ(counts, (std::multiset<int>{1, 2, 3, 4, 5, 6}));

  // Every point was measured: finite strains and a fit index in every cell.
  const auto fit = scriptData(dir.path() / "coeff_determination.txt");
  ASSERT_EQ(fit.size(), 2u);
  for (const auto& row : fit) {
    ASSERT_EQ(row.size(), 3u);
    for (double v : row) EXPECT_TRUE(std::isfinite(v));
  }
}

TEST(Run, OneThreadProcessesColumnsInOrderWithShiftLinesFirst) {
  TempDir dir;
  writeSmallScan(dir.path(), 2, 2);
  const RunResult r = runProgram(HRSTRAIN, dir.path(), {{"OMP_NUM_THREADS", "1"}});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  int shiftLines = 0;
  int expected = 1;
  while (std::getline(lines, line)) {
    if (line.rfind("Completed ", 0) == 0) {
      EXPECT_EQ(line, "Completed " + std::to_string(expected++) + "/4");
      EXPECT_EQ(shiftLines, 4) << "four ROI shift lines precede each progress line";
      shiftLines = 0;
    } else if (line.rfind("Opening gnuplot", 0) != 0) {
      // A line that is neither progress nor gnuplot counts here, so a stray message before a
      // progress line makes the count 5 instead of 4.
      ++shiftLines;
    }
  }
  EXPECT_EQ(expected, 5);
}

// The FFT plans are chosen by measuring (FFTW_MEASURE), and two processes may pick different
// algorithms that round differently in the last bit, so two runs agree to rounding, not to the
// bit; within one process every thread uses the same plan (see the scan loop's own tests).
TEST(Run, ResultsDoNotDependOnTheNumberOfThreads) {
  TempDir one;
  TempDir two;
  writeSmallScan(one.path(), 3, 5);
  writeSmallScan(two.path(), 3, 5);
  const RunResult r1 = runProgram(HRSTRAIN, one.path(), {{"OMP_NUM_THREADS", "1"}});
  const RunResult r2 = runProgram(HRSTRAIN, two.path(), {{"OMP_NUM_THREADS", "3"}});
  ASSERT_EQ(r1.exitStatus, 0) << r1.err;
  ASSERT_EQ(r2.exitStatus, 0) << r2.err;
  for (const auto& name : scriptNames()) {
    const auto a = scriptData(one.path() / name);
    const auto b = scriptData(two.path() / name);
    ASSERT_EQ(a.size(), 3u);
    ASSERT_EQ(b.size(), 3u);
    // The tolerance follows the largest magnitude in each script, so scripts of very different
    // size can share one factor: a peak of 200 allows 2e-7. A NaN does not raise the scale, and a
    // NaN cell fails EXPECT_NEAR.
    double scale = 0;
    for (const auto& row : a)
      for (double v : row) scale = std::max(scale, std::abs(v));
    for (size_t i = 0; i < a.size(); ++i) {
      ASSERT_EQ(a[i].size(), 5u);
      ASSERT_EQ(b[i].size(), 5u);
      for (size_t j = 0; j < a[i].size(); ++j)
        EXPECT_NEAR(a[i][j], b[i][j], 1e-9 * scale) << name << " (" << i << ", " << j << ")";
    }
  }
}

TEST(Run, UnusablePatternsBecomeNamedNaNPointsAndANonZeroExit) {
  TempDir dir;
  writeSmallScan(dir.path(), 2, 3);
  const fs::path p = dir.path() / "p";
  fs::remove(p / "s0_1.tiff");                                         // missing
  const std::string whole = readFile(p / "s1_0.tiff");
  writeFile(p / "s1_0.tiff", whole.substr(0, whole.size() / 3));      // truncated
  cv::imwrite((p / "s1_2.tiff").string(), cv::Mat(100, 80, CV_8UC1, cv::Scalar(9)));  // size
  const RunResult r = runProgram(HRSTRAIN, dir.path(), {{"OMP_NUM_THREADS", "2"}});
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_EQ(r.signal, 0);
  for (const char* name : {"p/s0_1.tiff", "p/s1_0.tiff", "p/s1_2.tiff"})
    EXPECT_NE(r.err.find(name), std::string::npos) << name << " not named in:\n" << r.err;
  EXPECT_NE(r.err.find("3 of 6 scan point(s) failed"), std::string::npos) << r.err;
  for (const auto& name : scriptNames()) {
    const auto data = scriptData(dir.path() / name);
    ASSERT_EQ(data.size(), 2u) << name;
    for (int row = 0; row < 2; ++row)
      for (int col = 0; col < 3; ++col) {
        // True for (0, 1), (1, 0) and (1, 2), the three damaged patterns. Comparing for equality
        // also demands that the other three points keep their numbers.
        const bool failed = (row == 0 && col == 1) || (row == 1 && col != 1);
        EXPECT_EQ(std::isnan(data[row][col]), failed) << name << " (" << row << ", " << col << ")";
      }
  }
}

TEST(Run, TerminatedRunEndsPromptlyWithoutResultFiles) {
  TempDir dir;
  // The 1 x 1 scan supplies the reference and a valid configuration, which is then stretched to
  // 40000 points.
  SmallScan scan = writeSmallScan(dir.path(), 1, 1);
  // A long scan whose patterns are all links to the reference.
  scan.config.scanRows = 200;
  scan.config.scanColumns = 200;
  writeFile(dir.path() / "config", formatConfig(scan.config));
  for (int r = 0; r < 200; ++r)
    for (int c = 0; c < 200; ++c) {
      const fs::path link = dir.path() / "p" / ("s" + std::to_string(r) + "_" + std::to_string(c) + ".tiff");
      // create_symlink throws if the name exists, as s0_0.tiff does from the 1 x 1 scan; for a
      // name that does not exist remove() does nothing.
      fs::remove(link);
      fs::create_symlink(dir.path() / "ref.tiff", link);
    }
  // timeout sends SIGTERM after 2 seconds, so the scan has to last longer than that. Without
  // --preserve-status it would return its own 124 rather than the program's status.
  const std::string command = "cd '" + dir.path().string() +
                              "' && timeout --preserve-status -s TERM 2 '" + HRSTRAIN +
                              "' > /dev/null 2>&1";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  // SIGTERM is 15, so 143 is expected, whether the program dies of the signal or exits with that
  // value itself.
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
  for (const auto& name : scriptNames()) EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
}

}  // namespace
}  // namespace hrstrain::e2e
