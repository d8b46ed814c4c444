// hrstrain-map end to end, one row per pattern container: a synthetic single-crystal scan with
// known truth (hrstrain-synth), packed into the container by an independent Python writer
// (tests/map/fixtures/pack_scan.py, which converts the pattern centre, angle unit and pixel
// type to the vendor's), mapped by `init` + `run` against the undistorted reference pattern,
// and every point compared with the truth. A reader that misreads the pattern centre, the
// Euler angles, the pixel order or the point order misses the truth by far more than the limit.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <Eigen/Core>

#include "e2e/e2e_support.h"
#include "elasticity/stiffness.h"
#include "synth_truth.h"
#include "traction_free.h"

namespace hrstrain {
namespace {

using namespace e2e;

const std::string MAP = binaryPath("src/map/hrstrain-map");
const std::string SYNTH = binaryPath("tools/synth/hrstrain-synth");
const std::string PACK = std::string(HRSTRAIN_TEST_DATA) + "/../map/fixtures/pack_scan.py";

// The synthetic scan: 3 x 4 points of 480 x 480 px, random distortions up to 1e-3, pattern
// centre in the program's convention (x of W from the left, y of H from the top, z of H) away
// from the middle so that a y flipped or a z scaled wrongly shows.
constexpr int ROWS = 3, COLUMNS = 4, SIZE = 480;
const char* const PC[3] = {"0.48", "0.33", "0.66"};
const char* const EULER_DEG[3] = {"20", "35", "50"};

class SourcesE2E : public ::testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const RunResult synth = runProgram(
        SYNTH, dir_->path(), {},
        {"--out", "synth", "--rows", std::to_string(ROWS), "--columns", std::to_string(COLUMNS),
         "--width", std::to_string(SIZE), "--height", std::to_string(SIZE), "--convention", "2",
         "--pc", std::string(PC[0]) + "," + PC[1] + "," + PC[2], "--euler",
         std::string(EULER_DEG[0]) + "," + EULER_DEG[1] + "," + EULER_DEG[2], "--field",
         "random", "--amplitude", "1e-3", "--stiffness", "165.7,63.9,79.6"});
    ASSERT_EQ(synth.exitStatus, 0) << synth.err;
    // The patterns as one raw little-endian uint16 stack, row-major points, for the writer.
    std::ofstream stack(dir_->path() / "stack.u16", std::ios::binary);
    for (int r = 0; r < ROWS; ++r)
      for (int c = 0; c < COLUMNS; ++c) {
        const fs::path file = dir_->path() / "synth" / "patterns" /
                              ("p" + std::to_string(r) + "_" + std::to_string(c) + ".png");
        const cv::Mat image = cv::imread(file.string(), cv::IMREAD_UNCHANGED);
        ASSERT_EQ(image.type(), CV_16UC1) << file;
        ASSERT_TRUE(image.isContinuous());
        stack.write(reinterpret_cast<const char*>(image.data),
                    static_cast<std::streamsize>(image.total() * 2));
      }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static TempDir* dir_;
};
TempDir* SourcesE2E::dir_ = nullptr;

struct Source {
  std::string container;     // file given to init
  std::string orientations;  // --orientations file, or empty
  bool pcInProject;          // the container holds no pattern centre: the test sets it
};

Source sourceOf(const std::string& format) {
  if (format == "h5oina") return {"scan.h5oina", "", false};
  if (format == "nordif") return {"Pattern.dat", "scan.ang", true};
  return {"scan.h5", "", false};
}

TEST_P(SourcesE2E, MapsTheTruth) {
  const std::string format = GetParam();
  const fs::path work = dir_->path() / format;
  fs::create_directories(work);
  const RunResult pack = runProgram(
      "/usr/bin/python3", work, {},
      {PACK, format, (dir_->path() / "stack.u16").string(), ".", std::to_string(ROWS),
       std::to_string(COLUMNS), std::to_string(SIZE), std::to_string(SIZE), PC[0], PC[1], PC[2],
       EULER_DEG[0], EULER_DEG[1], EULER_DEG[2]});
  ASSERT_EQ(pack.exitStatus, 0) << pack.err;

  const Source source = sourceOf(format);
  std::vector<std::string> initArgs = {"init", source.container};
  if (!source.orientations.empty()) {
    initArgs.push_back("--orientations");
    initArgs.push_back(source.orientations);
  }
  const RunResult init = runProgram(MAP, work, {}, initArgs);
  ASSERT_EQ(init.exitStatus, 0) << init.err;

  // One reference for the whole map: the synthetic scan's undistorted pattern (its truth is
  // beta = 0, so each point's truth is its own beta).
  std::string project = readFile(work / "project.toml");
  const std::string reference =
      "reference_pattern = \"" + (dir_->path() / "synth" / "reference.png").string() + "\"\n";
  const size_t scan = project.find("[scan]\n");
  ASSERT_NE(scan, std::string::npos) << project;
  project.insert(scan + 7, reference);
  if (source.pcInProject) {
    const std::regex pcLine("\n#? ?pattern_centre = [^\n]*\n");
    ASSERT_TRUE(std::regex_search(project, pcLine)) << project;
    project = std::regex_replace(project, pcLine,
                                 std::string("\npattern_centre = {x = ") + PC[0] + ", y = " +
                                     PC[1] + ", z = " + PC[2] + "}\n",
                                 std::regex_constants::format_first_only);
  }
  writeFile(work / "project.toml", project);
  // The stiffness init took from the container's phase (used below for e_zz).
  std::smatch stiffness;
  ASSERT_TRUE(std::regex_search(
      project, stiffness,
      std::regex("\nstiffness_gpa = \\{c11 = ([0-9.]+), c12 = ([0-9.]+), c44 = ([0-9.]+)\\}\n")))
      << project;
  const double c11 = std::stod(stiffness[1]), c12 = std::stod(stiffness[2]),
               c44 = std::stod(stiffness[3]);
  const Eigen::Matrix3d g =
      orientationMatrix(std::stod(EULER_DEG[0]) * M_PI / 180, std::stod(EULER_DEG[1]) * M_PI / 180,
                        std::stod(EULER_DEG[2]) * M_PI / 180);

  const RunResult run = runProgram(MAP, work, {}, {"run", "project.toml", "--threads", "2"});
  ASSERT_EQ(run.exitStatus, 0) << run.err << "\n" << project;

  const std::vector<TruthComparison> rows =
      compareWithTruth((dir_->path() / "synth" / "truth.csv").string(),
                       (work / "results" / "results.csv").string(), ROWS, COLUMNS);
  double error[8] = {}, size[8] = {};
  int measured = 0;
  for (const TruthComparison& c : rows) {
    const int point = c.point;
    const double* got = c.got;
    auto v = [&](int i) { return std::strtod(c.fields[static_cast<size_t>(i)].c_str(), nullptr); };
    const int S = c.smallColumn;
    for (int k = 0; k < 8; ++k) {
      ASSERT_TRUE(std::isfinite(got[k])) << format << ": point " << point;
      error[k] += (got[k] - c.expected[k]) * (got[k] - c.expected[k]);
      size[k] += c.expected[k] * c.expected[k];
    }
    // e_zz makes the surface traction free for the crystal's orientation: the Euler angles
    // came out of the container as written (a wrong unit or order changes e_zz by percents;
    // the angles travel in single precision in some containers).
    const double ezz = tractionFreeEzz(g, c11, c12, c44, got[0], got[1], got[2], got[3], got[4]);
    EXPECT_NEAR(v(S + 2), ezz, 1e-5 * std::abs(ezz) + 1e-10)
        << format << ": e_zz at point " << point;
    // The fit explains the shifts.
    EXPECT_GT(v(11), 0.9) << format << ": fit quality at point " << point;
    ++measured;
  }
  ASSERT_EQ(measured, ROWS * COLUMNS) << format;
  const char* const* names = TRUTH_QUANTITY_NAMES;
  for (int k = 0; k < 8; ++k) {
    const double rmsError = std::sqrt(error[k] / measured);
    const double rmsTruth = std::sqrt(size[k] / measured);
    std::cout << format << " " << names[k] << ": RMS error " << rmsError << ", truth RMS "
              << rmsTruth << "\n";
    // hrstrain-refine's stated accuracy.
    EXPECT_LE(rmsError, 1e-4) << format << " " << names[k] << " (truth RMS " << rmsTruth << ")";
    // Gain sanity: the map follows the truth (a map of zeros, or one scaled by a wrong
    // geometry, would have an error of the size of the truth).
    EXPECT_LT(rmsError, 0.2 * rmsTruth) << format << " " << names[k];
  }
}

INSTANTIATE_TEST_SUITE_P(Containers, SourcesE2E,
                         ::testing::Values("h5ebsd", "edax-h5", "h5oina", "bruker", "nordif"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           for (char& ch : name)
                             if (ch == '-') ch = '_';
                           return name;
                         });

}  // namespace
}  // namespace hrstrain
