// hrstrain-map end to end, one row per pattern container: a synthetic single-crystal scan with
// known truth (hrstrain-synth), packed into the container by an independent Python writer
// (tests/map/fixtures/pack_scan.py, which converts the pattern centre, angle unit and pixel
// type to the vendor's), mapped by `init` + `run` against the undistorted reference pattern,
// and every point compared with the truth. A reader that misreads the pattern centre, the
// Euler angles, the pixel order or the point order misses the truth by far more than the limit.
#include <algorithm>
#include <array>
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

// The patterns of the generator's scan in synthDir as one raw little-endian uint16 stack,
// row-major points, for the container writer.
void writeStack(const fs::path& synthDir, int rows, int columns, const fs::path& out) {
  std::ofstream stack(out, std::ios::binary);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) {
      const fs::path file =
          synthDir / "patterns" / ("p" + std::to_string(r) + "_" + std::to_string(c) + ".png");
      const cv::Mat image = cv::imread(file.string(), cv::IMREAD_UNCHANGED);
      ASSERT_EQ(image.type(), CV_16UC1) << file;
      ASSERT_TRUE(image.isContinuous());
      stack.write(reinterpret_cast<const char*>(image.data),
                  static_cast<std::streamsize>(image.total() * 2));
    }
}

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
    writeStack(dir_->path() / "synth", ROWS, COLUMNS, dir_->path() / "stack.u16");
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
  // The columns of the pattern centre each point was measured with.
  int pcColumn = -1;
  {
    std::ifstream csv(work / "results" / "results.csv");
    std::string header;
    std::getline(csv, header);
    const std::vector<std::string> names = splitCsvLine(header);
    for (size_t i = 0; i + 2 < names.size(); ++i)
      if (names[i] == "pc_x" && names[i + 1] == "pc_y" && names[i + 2] == "pc_z")
        pcColumn = static_cast<int>(i);
  }
  ASSERT_GE(pcColumn, 0) << format << ": results.csv has no pc_x, pc_y, pc_z";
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
    // The pattern centre the point was measured with, in the program's convention: the one
    // the container's writer put there in its vendor's convention (or the project's), back
    // through the reader's conversion (some containers hold single precision).
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(v(pcColumn + k), std::stod(PC[k]), 1e-6)
          << format << ": pattern centre " << "xyz"[k] << " at point " << point;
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

// Every point seen from its own beam position (the generator's --beam-step: 60 um screen
// pixels, sample tilt 70 degrees), the undistorted crystal, 5 x 5 points, maps of 10 to 200 um;
// a Bruker file holds each point's centre, the reference (the map's middle) is the generator's
// reference pattern with the middle's centre in [detector] pattern_centre. Without the removal
// of the geometry's own shift these maps read 1e-4 (10 um) to 2e-3 (200 um) of strain and
// rotation; with it every component is within 2e-5 of zero. results.csv names each point's
// centre as the generator placed it.
TEST(BeamShiftE2E, UndistortedMapsSeenFromTheirBeamPositionsMeasureZero) {
  TempDir dir;
  constexpr int N = 5;
  const char* const middle[3] = {"0.5", "0.42", "0.62"};
  for (const char* extent : {"10", "50", "200"}) {
    const fs::path work = dir.path() / extent;
    fs::create_directories(work);
    const std::string step = std::to_string(std::stod(extent) / (N - 1));
    const RunResult synth = runProgram(
        SYNTH, work, {},
        {"--out", "synth", "--rows", std::to_string(N), "--columns", std::to_string(N), "--width",
         std::to_string(SIZE), "--height", std::to_string(SIZE), "--convention", "2", "--pc",
         std::string(middle[0]) + "," + middle[1] + "," + middle[2], "--euler",
         std::string(EULER_DEG[0]) + "," + EULER_DEG[1] + "," + EULER_DEG[2], "--field", "zero",
         "--pixel-size", "60", "--beam-step", step});
    ASSERT_EQ(synth.exitStatus, 0) << synth.err;
    writeStack(work / "synth", N, N, work / "stack.u16");
    const RunResult pack = runProgram(
        "/usr/bin/python3", work, {},
        {PACK, "bruker", (work / "stack.u16").string(), ".", std::to_string(N), std::to_string(N),
         std::to_string(SIZE), std::to_string(SIZE), middle[0], middle[1], middle[2],
         EULER_DEG[0], EULER_DEG[1], EULER_DEG[2], (work / "synth" / "pattern_centres.csv").string()});
    ASSERT_EQ(pack.exitStatus, 0) << pack.err;
    const RunResult init = runProgram(MAP, work, {}, {"init", "scan.h5"});
    ASSERT_EQ(init.exitStatus, 0) << init.err;
    std::string project = readFile(work / "project.toml");
    const size_t scan = project.find("[scan]\n");
    ASSERT_NE(scan, std::string::npos) << project;
    project.insert(scan + 7, "reference_pattern = \"" + (work / "synth" / "reference.png").string() +
                                 "\"\n");
    const std::string centre = std::string("pattern_centre = {x = ") + middle[0] + ", y = " +
                               middle[1] + ", z = " + middle[2] + "}\n";
    const std::regex pcLine("\n#? ?pattern_centre = [^\n]*\n");
    if (std::regex_search(project, pcLine)) {
      project = std::regex_replace(project, pcLine, "\n" + centre,
                                   std::regex_constants::format_first_only);
    } else {
      const size_t detector = project.find("[detector]\n");
      ASSERT_NE(detector, std::string::npos) << project;
      project.insert(detector + 11, centre);
    }
    writeFile(work / "project.toml", project);
    const RunResult run = runProgram(MAP, work, {}, {"run", "project.toml", "--threads", "2"});
    ASSERT_EQ(run.exitStatus, 0) << run.err << "\n" << project;

    // Each point's centre as the generator wrote it.
    std::vector<std::array<double, 3>> centres(N * N);
    {
      std::ifstream in(work / "synth" / "pattern_centres.csv");
      std::string line;
      std::getline(in, line);
      while (std::getline(in, line)) {
        const std::vector<std::string> f = splitCsvLine(line);
        ASSERT_EQ(f.size(), 5u) << line;
        centres[static_cast<size_t>(std::stoi(f[0]) * N + std::stoi(f[1]))] = {
            std::stod(f[2]), std::stod(f[3]), std::stod(f[4])};
      }
    }
    const std::vector<TruthComparison> rows =
        compareWithTruth((work / "synth" / "truth.csv").string(),
                         (work / "results" / "results.csv").string(), N, N);
    ASSERT_EQ(rows.size(), static_cast<size_t>(N * N)) << extent << " um";
    double worst = 0;
    for (const TruthComparison& c : rows) {
      for (int k = 0; k < 8; ++k) {
        EXPECT_NEAR(c.got[k], 0.0, 2e-5)
            << extent << " um: " << TRUTH_QUANTITY_NAMES[k] << " at point " << c.point;
        worst = std::max(worst, std::abs(c.got[k]));
      }
      const size_t n = c.fields.size();
      for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(std::stod(c.fields[n - 3 + static_cast<size_t>(k)]),
                    centres[static_cast<size_t>(c.point)][static_cast<size_t>(k)], 1e-6)
            << extent << " um: pattern centre " << "xyz"[k] << " of point " << c.point;
    }
    std::cout << extent << " um map: largest |e|, |phi| " << worst << std::endl;
    if (std::string(extent) != "200") continue;
    // The same map with the files' centres ignored (every point seen as from the middle): the
    // geometry change is then read as distortion, far beyond the limit.
    const std::regex fileCentres("\n#? ?use_file_pattern_centres = [^\n]*\n");
    ASSERT_TRUE(std::regex_search(project, fileCentres)) << project;
    project = std::regex_replace(project, fileCentres, "\nuse_file_pattern_centres = false\n",
                                 std::regex_constants::format_first_only);
    writeFile(work / "project.toml", project);
    const RunResult one = runProgram(MAP, work, {}, {"run", "project.toml", "--threads", "2"});
    ASSERT_EQ(one.exitStatus, 0) << one.err << "\n" << project;
    double left = 0;
    for (const TruthComparison& c :
         compareWithTruth((work / "synth" / "truth.csv").string(),
                          (work / "results" / "results.csv").string(), N, N))
      for (int k = 0; k < 8; ++k) left = std::max(left, std::abs(c.got[k]));
    std::cout << extent << " um map, one centre for every point: largest |e|, |phi| " << left
              << std::endl;
    EXPECT_GT(left, 1e-4);
  }
}

}  // namespace
}  // namespace hrstrain
