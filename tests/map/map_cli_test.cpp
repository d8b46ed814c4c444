// hrstrain-map as a program: a scan that hrstrain maps, converted by init and mapped by run,
// gives hrstrain's numbers; exit statuses and messages of the command line.
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compare/compare.h"
#include "e2e/e2e_support.h"

namespace hrstrain {
namespace {

using namespace e2e;

const std::string MAP = binaryPath("src/map/hrstrain-map");
const std::string HRSTRAIN = binaryPath("src/app/hrstrain");
const std::string SYNTH = binaryPath("tools/synth/hrstrain-synth");
const std::string COMPARE = binaryPath("tools/compare/hrstrain-compare");

// results.csv as rows of numbers; the header checked.
std::vector<std::vector<double>> readResults(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "row,col,e_xx,e_yy,e_zz,e_yz,e_xz,e_xy,phi_x,phi_y,phi_z,fit_r2");
  std::vector<std::vector<double>> rows;
  while (std::getline(in, line)) {
    std::vector<double> values;
    std::istringstream fields(line);
    std::string field;
    while (std::getline(fields, field, ',')) values.push_back(std::strtod(field.c_str(), nullptr));
    EXPECT_EQ(values.size(), 12u) << line;
    rows.push_back(values);
  }
  return rows;
}

// A non-square scan in pattern-centre convention 1, where a wrong conversion would show.
class MapRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const RunResult synth = runProgram(
        SYNTH, dir_->path(), {},
        {"--out", "scan", "--rows", "3", "--columns", "4", "--width", "480", "--height", "400",
         "--convention", "1", "--pc", "0.48,0.62,0.7", "--field", "random", "--amplitude",
         "1e-3", "--rois", "6"});
    ASSERT_EQ(synth.exitStatus, 0) << synth.err;
    const RunResult hrstrain = runProgram(HRSTRAIN, dir_->path() / "scan");
    ASSERT_EQ(hrstrain.exitStatus, 0) << hrstrain.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static TempDir* dir_;
};
TempDir* MapRun::dir_ = nullptr;

TEST_F(MapRun, ConvertedConfigGivesHrstrainsMaps) {
  const fs::path work = dir_->path();
  RunResult init = runProgram(MAP, work, {}, {"init", "scan/config", "-o", "same.toml"});
  ASSERT_EQ(init.exitStatus, 0) << init.err;
  EXPECT_NE(init.err.find("wrote same.toml"), std::string::npos) << init.err;
  // Written once; not replaced without --force.
  init = runProgram(MAP, work, {}, {"init", "scan/config", "-o", "same.toml"});
  EXPECT_EQ(init.exitStatus, 1);
  EXPECT_NE(init.err.find("same.toml: exists already"), std::string::npos) << init.err;

  const RunResult check = runProgram(MAP, work, {}, {"run", "same.toml", "--check"});
  ASSERT_EQ(check.exitStatus, 0) << check.err;
  EXPECT_NE(check.out.find("grid:          3 x 4 = 12 points"), std::string::npos) << check.out;

  const RunResult run =
      runProgram(MAP, work, {}, {"run", "same.toml", "--estimator", "centroid", "--threads", "2"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  const auto rows = readResults(work / "scan" / "results" / "results.csv");
  ASSERT_EQ(rows.size(), 12u);

  // hrstrain's ten scripts, read by the comparison companion's reader.
  const std::vector<std::string> scripts = compare::scriptPaths((work / "scan").string() + "/");
  ASSERT_EQ(scripts.size(), 10u);
  for (size_t m = 0; m < 10; ++m) {
    Eigen::MatrixXd map;
    std::string reason;
    ASSERT_TRUE(compare::readMapScript(scripts[m], &map, &reason)) << reason;
    for (const auto& row : rows) {
      const double expected = map(static_cast<int>(row[0]), static_cast<int>(row[1]));
      // The scripts hold six significant digits.
      EXPECT_NEAR(row[2 + m], expected, 1e-5 * std::abs(expected) + 1e-12)
          << scripts[m] << " at " << row[0] << "," << row[1];
    }
  }
}

TEST_F(MapRun, MissingPatternIsPartialAndNamed) {
  const fs::path work = dir_->path() / "partial";
  fs::create_directories(work);
  fs::copy(dir_->path() / "scan", work / "scan", fs::copy_options::recursive);
  fs::remove(work / "scan" / "patterns" / "p1_2.png");
  ASSERT_EQ(runProgram(MAP, work, {}, {"init", "scan", "-o", "p.toml"}).exitStatus, 0);
  const RunResult run = runProgram(MAP, work, {}, {"run", "p.toml"});
  EXPECT_EQ(run.exitStatus, 2) << run.err;
  EXPECT_NE(run.err.find("p1_2.png"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("1 of 12 scan point(s) failed"), std::string::npos) << run.err;
  const auto rows = readResults(work / "scan" / "results" / "results.csv");
  ASSERT_EQ(rows.size(), 12u);
  EXPECT_TRUE(std::isnan(rows[6][2]));   // row 1, column 2
  EXPECT_FALSE(std::isnan(rows[5][2]));
}

TEST(MapCli, VersionHelpAndRefusals) {
  TempDir dir;
  RunResult r = runProgram(MAP, dir.path(), {}, {"--version"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, std::string("hrstrain-map ") + HRSTRAIN_VERSION + "\n");
  r = runProgram(MAP, dir.path(), {}, {"--help"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_NE(r.out.find("init"), std::string::npos);
  r = runProgram(MAP, dir.path(), {}, {"run", "--help"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_NE(r.out.find("--estimator"), std::string::npos);

  r = runProgram(MAP, dir.path(), {}, {});
  EXPECT_EQ(r.exitStatus, 1);
  r = runProgram(MAP, dir.path(), {}, {"run", "p.toml", "--estimator", "fast"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("fast"), std::string::npos) << r.err;
  r = runProgram(MAP, dir.path(), {}, {"run", "none.toml"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "hrstrain-map: none.toml: does not exist\n");

  writeFile(dir.path() / "bad.toml", "[scan]\npatterns = \"x\"\n[detector]\nsample_tilt = 70\n");
  r = runProgram(MAP, dir.path(), {}, {"run", "bad.toml"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "hrstrain-map: bad.toml:4: unknown key 'sample_tilt' in [detector]; did you "
                   "mean [detector] sample_tilt_deg?\n");

  writeFile(dir.path() / "folder.toml",
            "[scan]\npatterns = \"pats\"\nformat = \"image-folder\"\nrows = 2\ncolumns = 2\n"
            "orientation_euler_deg = {phi1 = 0, Phi = 0, phi2 = 0}\n[material]\nphase = \"Si\"\n");
  r = runProgram(MAP, dir.path(), {}, {"run", "folder.toml"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("folder.toml: pattern 'pats/0_0.tiff' does not exist"), std::string::npos)
      << r.err;

  r = runProgram(MAP, dir.path(), {}, {"init", "no-such-file.up2"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "hrstrain-map: no-such-file.up2: does not exist\n");
}

TEST(CompanionCli, VersionOfSynthAndCompare) {
  TempDir dir;
  for (const std::string& program : {SYNTH, COMPARE}) {
    const RunResult r = runProgram(program, dir.path(), {}, {"--version"});
    EXPECT_EQ(r.exitStatus, 0) << program;
    EXPECT_EQ(r.out, fs::path(program).filename().string() + " " + HRSTRAIN_VERSION + "\n");
  }
}

}  // namespace
}  // namespace hrstrain
