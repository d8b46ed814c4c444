// hrstrain-map killed part way and resumed: the program, not the writers, is interrupted by
// SIGKILL after some blocks are on disk, and `run --resume` must finish it into the files an
// uninterrupted run writes. Also the refusals of a run whose outputs cannot be written or
// whose results file belongs to another project, at the level of the program.
//
// The files are read by tests/map/check_map_results.py (h5py and the csv module).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "e2e/e2e_support.h"
#include "output/png_maps.h"

namespace hrstrain {
namespace {

using namespace e2e;

const std::string MAP = binaryPath("src/map/hrstrain-map");
const std::string SYNTH = binaryPath("tools/synth/hrstrain-synth");

// 12 x 12 points, one row (12 points) per block: twelve blocks.
constexpr int ROWS = 12, COLUMNS = 12, BLOCK = 12;
constexpr int POINTS = ROWS * COLUMNS;
// Resumed and uninterrupted runs are separate processes, and FFTW_MEASURE may plan the 256 x 256
// transforms differently in each (it times candidate algorithms): their rounding then differs
// in the last bits, which the sub-pixel registration can carry to about 1e-10 of a value. Any
// real fault of the resume (a lost, doubled or shifted block, another reference) is of the
// order of the values themselves.
constexpr const char* RTOL = "1e-7";

// Runs check_map_results.py; its output and exit status.
RunResult checkResults(const std::vector<std::string>& args) {
  std::vector<std::string> all = {HRSTRAIN_CHECK_MAP_RESULTS};
  all.insert(all.end(), args.begin(), args.end());
  return runProgram(HRSTRAIN_PYTHON, fs::current_path(), {}, all);
}

int64_t lineCount(const fs::path& path) {
  std::ifstream in(path);
  int64_t lines = 0;
  std::string line;
  while (std::getline(in, line)) ++lines;
  return lines;
}

// A project whose paths point one directory up, written into dir: the same text for every run
// directory, as resume demands.
void writeProject(const fs::path& dir, const std::string& text) {
  fs::create_directories(dir);
  writeFile(dir / "project.toml", text);
}

class MapResults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const RunResult synth = runProgram(
        SYNTH, dir_->path(), {},
        {"polycrystal", "--out", "poly", "--rows", std::to_string(ROWS), "--columns",
         std::to_string(COLUMNS), "--grains", "2", "--size", "320", "--amplitude", "2e-3",
         "--gradient", "0.8", "--seed", "4", "--background", "1"});
    ASSERT_EQ(synth.exitStatus, 0) << synth.err;
    const fs::path poly = dir_->path() / "poly";
    const RunResult init =
        runProgram(MAP, poly, {}, {"init", "scan.up2", "--orientations", "scan.ang"});
    ASSERT_EQ(init.exitStatus, 0) << init.err;
    std::string text = readFile(poly / "project.toml");
    for (const auto& [from, to] :
         std::vector<std::pair<std::string, std::string>>{
             {"\npatterns = \"scan.up2\"\n", "\npatterns = \"../scan.up2\"\n"},
             {"\norientations = \"scan.ang\"\n", "\norientations = \"../scan.ang\"\n"},
             {"\n# block_points = 4096\n", "\nblock_points = " + std::to_string(BLOCK) + "\n"}}) {
      const size_t at = text.find(from);
      ASSERT_NE(at, std::string::npos) << from << "\n" << text;
      text.replace(at, from.size(), to);
    }
    *project_ = text;
    writeProject(poly / "full", text);
    const RunResult full = runProgram(MAP, poly / "full", {}, {"run", "project.toml"});
    ASSERT_EQ(full.exitStatus, 0) << full.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static TempDir* dir_;
  static std::string* project_;
};
TempDir* MapResults::dir_ = nullptr;
std::string* MapResults::project_ = new std::string;

TEST_F(MapResults, KilledRunResumesToTheUninterruptedResults) {
  static int attempt = 0;  // fresh directory for every repetition (--gtest_repeat)
  const fs::path poly = dir_->path() / "poly";
  const fs::path work = poly / ("killed" + std::to_string(attempt++));
  writeProject(work, *project_);
  const fs::path csv = work / "results" / "results.csv";

  // Started in the background; killed once 2 to 5 blocks (by repetition) are in results.csv.
  // The CSV is written before the HDF5 file within a block, so by then at least the first block
  // is complete in results.h5.
  const int64_t killLines = 1 + BLOCK * (2 + (attempt - 1) % 4);
  const fs::path errPath = work / "killed.err";
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(work.c_str()) != 0) _exit(127);
    if (!freopen("/dev/null", "w", stdout) || !freopen(errPath.c_str(), "w", stderr)) _exit(127);
    execl(MAP.c_str(), MAP.c_str(), "run", "project.toml", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    if (lineCount(csv) >= killLines) break;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the run ended before it was killed:\n" << readFile(errPath);

  // What the killed run left: whole blocks, at least one, not all, and not marked complete.
  RunResult state = checkResults({"state", (work / "results" / "results.h5").string()});
  ASSERT_EQ(state.exitStatus, 0) << state.out << state.err;
  std::istringstream fields(state.out);
  int64_t written = -1, complete = -1;
  fields >> written >> complete;
  std::cout << "killed after " << written << " of " << POINTS << " points" << std::endl;
  std::fflush(stdout);  // not again in the children forked below
  EXPECT_EQ(complete, 0);
  EXPECT_GE(written, BLOCK);
  EXPECT_LT(written, POINTS);
  EXPECT_EQ(written % BLOCK, 0);
  const fs::path killedCopy = work / "killed.h5";
  fs::copy_file(work / "results" / "results.h5", killedCopy);

  // The same directory with another project text: resume refuses before measuring, names the
  // results file, and leaves it as it was.
  writeFile(work / "project.toml", *project_ + "# edited\n");
  RunResult run = runProgram(MAP, work, {}, {"run", "--resume", "project.toml"});
  EXPECT_EQ(run.exitStatus, 1) << run.err;
  EXPECT_NE(run.err.find("results.h5"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find(" points"), std::string::npos) << run.err;  // no progress line
  std::cout << "other project: " << run.err << std::flush;
  state = checkResults({"state", (work / "results" / "results.h5").string()});
  EXPECT_EQ(state.out, std::to_string(written) + " 0 0\n");

  // Resumed with the project it was started from.
  writeFile(work / "project.toml", *project_);
  run = runProgram(MAP, work, {}, {"run", "--resume", "project.toml"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_NE(run.err.find("resuming at point " + std::to_string(written) + " of " +
                         std::to_string(POINTS)),
            std::string::npos)
      << run.err;

  // The points the killed run had written are kept bit for bit, and the finished files hold
  // the uninterrupted run's results.
  const RunResult keptCheck =
      checkResults({"kept", killedCopy.string(), (work / "results" / "results.h5").string()});
  EXPECT_EQ(keptCheck.exitStatus, 0) << keptCheck.out << keptCheck.err;
  const RunResult sameCheck = checkResults(
      {"same", (poly / "full" / "results").string(), (work / "results").string(), RTOL});
  EXPECT_EQ(sameCheck.exitStatus, 0) << sameCheck.out << sameCheck.err;
  std::cout << sameCheck.out;
}

// The GND maps of a run: the default crystal of the phase (Silicon: diamond cubic, a from the
// table), the project's own crystal, and none. The files' numbers are checked against the
// checker's own differences of the rotations in results.h5 and, through the same differences,
// against the synthetic truth's rotations.
TEST_F(MapResults, GndMapsFromTheCrystalOfTheProject) {
  const fs::path poly = dir_->path() / "poly";
  struct Case {
    const char* name;
    std::string keys;       // added to [material]
    const char* lattice;    // metres, for the checker; nullptr: no GND maps
    const char* structure;
  };
  const std::vector<Case> cases = {
      {"table", "", "5.431020511e-10", "diamond"},
      {"project keys", "lattice_constant_nm = 0.35\ncrystal_structure = \"bcc\"\n", "3.5e-10",
       "bcc"},
      {"switched off", "lattice_constant_nm = 0\n", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    fs::path work = poly / "full";
    if (!c.keys.empty()) {
      work = poly / (std::string("gnd-") + std::to_string(&c - &cases[0]));
      std::string text = *project_;
      const size_t at = text.find("\n[material]\n");
      ASSERT_NE(at, std::string::npos);
      text.insert(at + 12, c.keys);
      writeProject(work, text);
      const RunResult run = runProgram(MAP, work, {}, {"run", "project.toml"});
      ASSERT_EQ(run.exitStatus, 0) << c.name << "\n" << run.err;
    }
    const fs::path results = work / "results";
    if (!c.lattice) {
      EXPECT_FALSE(fs::exists(results / "gnd.csv")) << c.name;
      EXPECT_FALSE(fs::exists(results / "map_gnd_density.png")) << c.name;
      EXPECT_EQ(checkResults({"state", (results / "results.h5").string()}).out,
                std::to_string(POINTS) + " 1 0\n");
      continue;
    }
    const RunResult check = checkResults({"gnd", results.string(),
                                          (poly / "truth.csv").string(), c.lattice, c.structure});
    EXPECT_EQ(check.exitStatus, 0) << c.name << "\n" << check.out << check.err;
    std::cout << c.name << ": " << check.out << std::flush;
  }
}

// [output] map_range reaches the PNG maps: with e_xx fixed to +-1e-12 every measured point lies
// beyond the range and takes an end colour by the sign of its e_xx in results.csv; with fit_r2
// fixed to [2, 3] every point lies below it (viridis' dark end). The uninterrupted run's maps
// (ranges from the values) are the control: there e_xx takes colours between the ends.
TEST_F(MapResults, ColourRangeKeysFixTheMapsRanges) {
  const fs::path poly = dir_->path() / "poly";
  const fs::path work = poly / "ranges";
  std::string text = *project_;
  const std::string formats = "formats = [\"csv\", \"hdf5\", \"png\"]";
  const size_t at = text.find(formats);
  ASSERT_NE(at, std::string::npos);
  text.replace(at, formats.size(),
               "formats = [\"csv\", \"png\"]\nmap_range = {e_xx = 1e-12, fit_r2 = [2, 3]}");
  writeProject(work, text);
  const RunResult run = runProgram(MAP, work, {}, {"run", "project.toml"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;

  // results.csv: row, col, e_xx, ... by column name.
  std::ifstream in(work / "results" / "results.csv");
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  std::vector<std::string> header;
  {
    std::istringstream fields(line);
    for (std::string f; std::getline(fields, f, ',');) header.push_back(f);
  }
  ASSERT_GE(header.size(), 12u);
  ASSERT_EQ(header[2], "e_xx");
  ASSERT_EQ(header[11], "fit_r2");
  std::vector<double> exx(POINTS, std::nan("")), fit(POINTS, std::nan(""));
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string v; std::getline(fields, v, ',');) f.push_back(v);
    const int p = std::stoi(f[0]) * COLUMNS + std::stoi(f[1]);
    exx[static_cast<size_t>(p)] = std::strtod(f[2].c_str(), nullptr);
    fit[static_cast<size_t>(p)] = std::strtod(f[11].c_str(), nullptr);
  }
  // Where each point's cell lies: the layout depends on the grid's shape and step ratio only
  // (the polycrystal's steps are equal).
  MapImageLayout layout;
  renderMapImage(ScanGrid{ROWS, COLUMNS, 1.0, 1.0}, exx.data(),
                 MapImageStyle{"e_xx", "", "", true}, MapImageOptions(), &layout);
  const auto cell = [&](const cv::Mat& image, int p) {
    const int y = layout.top + (p / COLUMNS) * layout.pointHeight + layout.pointHeight / 2;
    const int x = layout.left + (p % COLUMNS) * layout.pointWidth + layout.pointWidth / 2;
    return image.at<cv::Vec3b>(y, x);
  };
  const cv::Mat fixedExx = cv::imread((work / "results" / "map_e_xx.png").string());
  const cv::Mat fixedFit = cv::imread((work / "results" / "map_fit_r2.png").string());
  const cv::Mat freeExx = cv::imread((poly / "full" / "results" / "map_e_xx.png").string());
  ASSERT_FALSE(fixedExx.empty());
  ASSERT_FALSE(fixedFit.empty());
  ASSERT_FALSE(freeExx.empty());
  ASSERT_EQ(fixedExx.size(), freeExx.size());
  const cv::Vec3b red = divergingColour(1.0), blue = divergingColour(0.0);
  const cv::Vec3b dark = viridisColour(0.0);
  int measured = 0, between = 0;
  for (int p = 0; p < POINTS; ++p) {
    const size_t i = static_cast<size_t>(p);
    if (std::isnan(exx[i])) {
      EXPECT_EQ(cell(fixedExx, p), NAN_COLOUR) << "point " << p;
      continue;
    }
    ++measured;
    EXPECT_EQ(cell(fixedExx, p), exx[i] > 0 ? red : blue) << "point " << p << ", e_xx " << exx[i];
    EXPECT_EQ(cell(fixedFit, p), dark) << "point " << p << ", fit_r2 " << fit[i];
    if (cell(freeExx, p) != red && cell(freeExx, p) != blue) ++between;
  }
  EXPECT_GT(measured, POINTS / 2);
  EXPECT_GT(between, measured / 2);
}

// A disk that fills up during the run, made by a file size limit (RLIMIT_FSIZE, SIGXFSZ ignored:
// a write past the limit fails as on a full disk): the run ends with status 2 and a message
// naming the file and the fault; results.csv holds whole blocks only, the leading blocks of
// the uninterrupted run; run --resume once there is room completes the outputs.
TEST_F(MapResults, DiskThatFillsUpDuringTheRunLeavesWholeBlocksAndResumes) {
  const fs::path poly = dir_->path() / "poly";
  struct Case {
    const char* name;
    const char* formats;
    const char* limitKb;  // of every file the run writes
    const char* named;    // in the message
  };
  const Case cases[] = {
      // results.csv grows by about 7 KB per block.
      {"csv", "[\"csv\"]", "40", "results/results.csv"},
      // The PNG maps' values wait in a temporary file of the output directory.
      {"png", "[\"png\"]", "20", "map values in results"},
  };
  // A CSV file as lines of fields.
  auto table = [](const fs::path& path) {
    std::vector<std::vector<std::string>> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> fields;
      std::istringstream values(line);
      for (std::string field; std::getline(values, field, ',');) fields.push_back(field);
      lines.push_back(fields);
    }
    return lines;
  };
  const auto full = table(poly / "full" / "results" / "results.csv");
  ASSERT_EQ(full.size(), static_cast<size_t>(POINTS + 1));
  // The leading lines of b are those of the uninterrupted run: the same words, and numbers
  // within 1e-7 of their column's largest magnitude (see RTOL).
  auto leadingLinesMatch = [&](const std::vector<std::vector<std::string>>& b) {
    std::vector<double> scale(full[0].size(), 0.0);
    for (size_t i = 1; i < full.size(); ++i)
      for (size_t c = 0; c < full[i].size() && c < scale.size(); ++c) {
        const double v = std::strtod(full[i][c].c_str(), nullptr);
        if (std::isfinite(v)) scale[c] = std::max(scale[c], std::abs(v));
      }
    for (size_t i = 0; i < b.size() && i < full.size(); ++i) {
      ASSERT_EQ(b[i].size(), full[i].size()) << "line " << i;
      for (size_t c = 0; c < b[i].size(); ++c) {
        char* endA = nullptr;
        char* endB = nullptr;
        const double x = std::strtod(full[i][c].c_str(), &endA);
        const double y = std::strtod(b[i][c].c_str(), &endB);
        if (i == 0 || *endA != '\0' || *endB != '\0' || full[i][c].empty() ||
            std::isnan(x) || std::isnan(y))
          EXPECT_EQ(b[i][c], full[i][c]) << "line " << i << " field " << c;
        else
          EXPECT_LE(std::abs(x - y), 1e-7 * scale[c]) << "line " << i << " field " << c;
      }
    }
  };
  for (const Case& c : cases) {
    const fs::path work = poly / (std::string("full-disk-") + c.name);
    std::string text = *project_;
    const std::string formats = "formats = [\"csv\", \"hdf5\", \"png\"]";
    const size_t at = text.find(formats);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, formats.size(), std::string("formats = ") + c.formats);
    writeProject(work, text);
    RunResult run = runProgram("/bin/bash", work, {},
                               {"-c", std::string("ulimit -f ") + c.limitKb +
                                          "; trap '' XFSZ; exec '" + MAP + "' run project.toml"});
    EXPECT_EQ(run.exitStatus, 2) << c.name << "\n" << run.err;
    EXPECT_NE(run.err.find(c.named), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("File too large"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("hrstrain-map run --resume project.toml"), std::string::npos)
        << run.err;
    std::cout << c.name << ":\n" << run.err << std::flush;
    const fs::path csv = work / "results" / "results.csv";
    if (fs::exists(csv)) {
      // Whole lines of whole blocks: at least one block, not all.
      const std::string bytes = readFile(csv);
      ASSERT_FALSE(bytes.empty());
      EXPECT_EQ(bytes.back(), '\n');
      const auto partial = table(csv);
      EXPECT_EQ((partial.size() - 1) % BLOCK, 0u) << partial.size();
      EXPECT_GE(partial.size(), static_cast<size_t>(BLOCK + 1));
      EXPECT_LT(partial.size(), full.size());
      leadingLinesMatch(partial);
    }
    // Room again: the resumed run completes every output.
    run = runProgram(MAP, work, {}, {"run", "--resume", "project.toml"});
    ASSERT_EQ(run.exitStatus, 0) << c.name << "\n" << run.err;
    if (fs::exists(csv)) {
      const auto resumed = table(csv);
      EXPECT_EQ(resumed.size(), full.size());
      leadingLinesMatch(resumed);
    } else {
      for (const char* key : {"e_xx", "phi_z", "s_xy", "gnd_density"})
        EXPECT_TRUE(fs::exists(work / "results" / (std::string("map_") + key + ".png"))) << key;
    }
  }
}

// Outputs that cannot be written refuse the run before the first pattern is measured (exit
// status 1, the path named, no progress).
TEST_F(MapResults, OutputThatCannotBeWrittenRefusesBeforeTheScan) {
  const fs::path poly = dir_->path() / "poly";
  struct Case {
    const char* name;
    const char* blocker;  // made a directory or a file (ending in '/': a directory)
    const char* directory;  // [output] directory
    const char* named;      // in the message
  };
  const std::vector<Case> cases = {
      {"the output directory below a file", "blocker", "blocker/results", "blocker/results"},
      {"results.h5 is a directory", "results/results.h5/", "results", "results.h5"},
      {"results.csv is a directory", "results/results.csv/", "results", "results.csv"},
  };
  for (const Case& c : cases) {
    const fs::path work = poly / (std::string("unwritable-") + std::to_string(&c - &cases[0]));
    std::string text = *project_;
    const size_t at = text.find("\ndirectory = \"results\"\n");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 23, std::string("\ndirectory = \"") + c.directory + "\"\n");
    writeProject(work, text);
    const std::string blocker = c.blocker;
    if (blocker.back() == '/')
      fs::create_directories(work / blocker);
    else
      writeFile(work / blocker, "not a directory\n");
    const RunResult run = runProgram(MAP, work, {}, {"run", "project.toml"});
    EXPECT_EQ(run.exitStatus, 1) << c.name << "\n" << run.err;
    EXPECT_NE(run.err.find(c.named), std::string::npos) << c.name << "\n" << run.err;
    EXPECT_EQ(run.err.find(" points"), std::string::npos) << c.name << "\n" << run.err;
    std::cout << c.name << ": " << run.err << std::flush;
  }
}

}  // namespace
}  // namespace hrstrain
