// End to end: a synthetic scan from hrstrain-synth, measured by the real hrstrain and
// hrstrain-refine binaries, judged against the truth by hrstrain-compare.
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "../e2e/e2e_support.h"

namespace hrstrain::e2e {
namespace {

const std::string HRSTRAIN = binaryPath("src/app/hrstrain");
const std::string REFINE = binaryPath("src/app/hrstrain-refine");
const std::string SYNTH = binaryPath("tools/synth/hrstrain-synth");
const std::string COMPARE = binaryPath("tools/compare/hrstrain-compare");

// The scan: 2 x 3 points of 640 x 640 patterns with the default 12 ROIs, a distortion that
// varies linearly over the scan (largest true entry 2e-3, strain and rotation in equal parts),
// on a flat background, as patterns look after a camera's static background correction.
const std::vector<std::string> SCAN_OPTIONS = {
    "--out", "scan", "--rows", "2", "--columns", "3", "--field", "gradient", "--amplitude",
    "2e-3", "--rotation-fraction", "0.5", "--background", "1"};

// RMS error allowed for the deviatoric strains, shears and rotations of that scan. The plain
// centroid of hrstrain measures sub-pixel shifts of these broad-band patterns only in part (its
// zero-mean ROIs are correlated without a window, so the fixed ROI border pulls the peak
// towards zero shift): on this scan it recovers 37 to 76 % of each component (the gains below),
// an RMS error of at most 4.3e-4 (e_xx - e_zz). A sign error anywhere in the chain reads the
// components with gains between -0.8 and -0.4 instead, up to 9.4e-4 RMS error.
constexpr const char* RMS_BOUND = "6e-4";
// The least-squares gain (measured against true) of every bounded component lies in this range.
constexpr double LOWEST_GAIN = 0.2;
constexpr double HIGHEST_GAIN = 1.3;

struct TableRow {
  double rms = 0, maxAbs = 0, bias = 0, truthRms = 0, gain = 0;
  int nan = -1;
};

// The component rows of hrstrain-compare's table, by name.
std::map<std::string, TableRow> parseTable(const std::string& out) {
  std::map<std::string, TableRow> rows;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name;
    TableRow row;
    if (fields >> name >> row.rms >> row.maxAbs >> row.bias >> row.truthRms >> row.gain >> row.nan)
      rows[name] = row;
  }
  return rows;
}

// truth.csv with every value but the scan indices negated: what a sign error anywhere in the
// chain would make the program report.
std::string negatedTruth(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);
  std::string out = line + "\n";
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string field;
    for (int k = 0; std::getline(fields, field, ','); ++k)
      out += (k == 0 ? "" : ",") + (k < 2 ? field : std::to_string(-std::stod(field)));
    out += "\n";
  }
  return out;
}

const char* const BOUNDED[] = {"e_xx-e_zz", "e_yy-e_zz", "e_yz", "e_xz", "e_xy",
                               "phi_x", "phi_y", "phi_z"};

// Generates the scan that SYNTH_OPTIONS describe (its --out is "scan") in dir and maps it with
// program there.
void generateAndMap(const fs::path& dir, const std::string& program,
                    const std::vector<std::string>& synthOptions) {
  const RunResult synth = runProgram(SYNTH, dir, {{"OMP_NUM_THREADS", "2"}}, synthOptions);
  ASSERT_EQ(synth.exitStatus, 0) << synth.err;
  const RunResult run = runProgram(program, dir / "scan", {{"OMP_NUM_THREADS", "2"}});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
}

// hrstrain-compare's verdict on the maps in scan against its truth.csv with an RMS bound (it must
// pass), and the rows of the bounded components (each present, no NaN point, truly exercised).
std::map<std::string, TableRow> judged(const fs::path& scan, const std::string& bound,
                                       const std::string& label) {
  const RunResult compare =
      runProgram(COMPARE, scan, {}, {"./", "truth.csv", "--bound", bound, "--label", label});
  EXPECT_EQ(compare.exitStatus, 0) << compare.out << compare.err;
  const std::map<std::string, TableRow> table = parseTable(compare.out);
  std::map<std::string, TableRow> bounded;
  for (const char* name : BOUNDED) {
    SCOPED_TRACE(name);
    EXPECT_EQ(table.count(name), 1u) << compare.out;
    if (table.count(name) == 0) continue;
    const TableRow& row = bounded[name] = table.at(name);
    EXPECT_EQ(row.nan, 0);
    EXPECT_GT(row.truthRms, 1e-4);  // every component is really exercised
  }
  return bounded;
}

TEST(Accuracy, HrstrainRecoversASyntheticGradientFieldWithinItsCentroidBias) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(generateAndMap(dir.path(), HRSTRAIN, SCAN_OPTIONS));
  const fs::path scan = dir.path() / "scan";
  for (const auto& [name, row] : judged(scan, RMS_BOUND, "e2e")) {
    SCOPED_TRACE(name);
    EXPECT_GE(row.gain, LOWEST_GAIN);
    EXPECT_LE(row.gain, HIGHEST_GAIN);
  }
  // The same maps judged against a truth of the opposite sign fail the bound.
  writeFile(scan / "negated.csv", negatedTruth(readFile(scan / "truth.csv")));
  const RunResult negated = runProgram(COMPARE, scan, {}, {"./", "negated.csv", "--bound",
                                                           RMS_BOUND});
  EXPECT_EQ(negated.exitStatus, 1) << negated.out;
  for (const auto& [name, row] : parseTable(negated.out)) {
    if (name != "e_zz" && row.truthRms > 1e-4) {
      EXPECT_LT(row.gain, 0.0) << name;
    }
  }
}

// hrstrain-refine on noise-free patterns with the generator's realistic background (20 % at the
// screen edge) under random distortions with entries up to 1e-3 (|beta| about 2e-3): every
// deviatoric strain and rotation within 1e-4 RMS (measured: 1.5e-5 to 4.5e-5) and gains near 1
// (measured 0.95 - 1.03). Registering a translation only instead of the affine warp gives up to
// 2.1e-4 and gains from 0.83 to 1.16 on this scan.
TEST(Accuracy, HrstrainRefineRecoversDistortionsUpTo2e3Within1e4) {
  TempDir dir;
  const std::vector<std::string> options = {
      "--out", "scan", "--rows", "3", "--columns", "3", "--field", "random", "--amplitude",
      "2e-3", "--rotation-fraction", "0.5", "--seed", "7"};
  ASSERT_NO_FATAL_FAILURE(generateAndMap(dir.path(), REFINE, options));
  for (const auto& [name, row] : judged(dir.path() / "scan", "1e-4", "refine")) {
    SCOPED_TRACE(name);
    EXPECT_LE(row.rms, 1e-4);
    EXPECT_GE(row.gain, 0.9);
    EXPECT_LE(row.gain, 1.1);
  }
}

}  // namespace
}  // namespace hrstrain::e2e
