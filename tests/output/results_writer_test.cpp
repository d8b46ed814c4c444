// The results writers through their registry: CSV and HDF5 contents checked by an independent
// Python reader, an interrupted run continued to the same files as an uninterrupted one, a
// resumed file from another project refused, a full disk reported with the file's name.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "output/hdf5_results.h"
#include "output/point_spill.h"
#include "output/output_test_support.h"
#include "output/results_fixture.h"
#include "output/results_writer.h"

namespace hrstrain {
namespace {

using testing_support::fillSyntheticBlock;
using testing_support::readWholeFile;
using testing_support::TempDir;
using testing_support::writeWholeFile;

const ScanGrid GRID{6, 9, 0.5, 0.5};  // 54 points
constexpr int ROIS = 3;
const char* const PROJECT = "# project\n[scan]\nrows = 6\ncolumns = 9\n[output]\nformats = [\"csv\"]\n";
const char* const VERSION = "hrstrain 0.1.0-test";

WriterContext contextFor(const std::string& dir, bool resume = false) {
  WriterContext context;
  context.grid = GRID;
  context.roiCount = ROIS;
  context.projectText = PROJECT;
  context.programVersion = VERSION;
  context.outputDirectory = dir;
  context.resume = resume;
  return context;
}

ScanResults block(int64_t first, int64_t count) {
  ScanResults b(GRID, ROIS, first, count);
  fillSyntheticBlock(b);
  return b;
}

// Writes points [from, to) in blocks of `size`.
void writeBlocks(ResultsOutputs& outputs, int64_t from, int64_t to, int64_t size) {
  for (int64_t first = from; first < to; first += size)
    outputs.writeBlock(block(first, std::min(size, to - first)));
}

int runPythonCheck(const std::string& dir, const char* what) {
  const std::string project = dir + "/project.toml";
  writeWholeFile(project, PROJECT);
  const std::string command = std::string(HRSTRAIN_PYTHON) + " " + HRSTRAIN_CHECK_RESULTS + " " +
                              dir + " " + std::to_string(GRID.rows) + " " +
                              std::to_string(GRID.columns) + " " + std::to_string(ROIS) + " " +
                              project + " '" + VERSION + "' " + what;
  return std::system(command.c_str());
}

// The on-disk store of the values the writers need at the end: channels and points come back
// where they were written, blocks in any order; the file has no name in the directory; a
// directory that does not exist is named in the refusal.
TEST(PointSpill, ValuesComeBackByChannelAndPointAndLeaveNoFile) {
  TempDir dir;
  PointSpill spill;
  spill.open(dir.path(), 3, 10);
  const double later[4] = {30.5, 31.5, 32.5, 33.5};
  spill.write(2, 6, later, 4);  // a later block of channel 2 first
  std::vector<double> first(10);
  for (int p = 0; p < 10; ++p) first[static_cast<size_t>(p)] = p == 4 ? std::nan("") : 0.25 * p;
  spill.write(0, 0, first.data(), 10);
  const double early[6] = {-1, -2, -3, -4, -5, -6};
  spill.write(2, 0, early, 6);
  std::vector<double> values;
  spill.read(0, values);
  ASSERT_EQ(values.size(), 10u);
  for (int p = 0; p < 10; ++p) {
    if (p == 4) {
      EXPECT_TRUE(std::isnan(values[4]));
    } else {
      EXPECT_EQ(values[static_cast<size_t>(p)], 0.25 * p);
    }
  }
  spill.read(2, values);
  EXPECT_EQ(values, (std::vector<double>{-1, -2, -3, -4, -5, -6, 30.5, 31.5, 32.5, 33.5}));
  spill.read(1, values);  // never written
  EXPECT_EQ(values, std::vector<double>(10, 0.0));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  PointSpill nowhere;
  try {
    nowhere.open(dir.path() + "/missing", 1, 5);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(dir.path() + "/missing"), std::string::npos) << e.what();
  }
}

TEST(ResultsWriters, RegistryNamesAndUnknownName) {
  EXPECT_EQ(resultsWriterNames(), (std::vector<std::string>{"csv", "hdf5", "png"}));
  for (const std::string& name : resultsWriterNames()) EXPECT_NE(createResultsWriter(name), nullptr);
  EXPECT_EQ(createResultsWriter("xlsx"), nullptr);
  try {
    ResultsOutputs outputs({"csv", "xlsx"});
    FAIL() << "unknown output accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("xlsx"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("hdf5"), std::string::npos) << e.what();
  }
}

// Uneven blocks; the Python csv module and h5py check every value against the formulas.
TEST(ResultsWriters, CsvAndHdf5ReadBackByIndependentReader) {
  TempDir dir;
  ResultsOutputs outputs({"csv", "hdf5"});
  WriterContext context = contextFor(dir.path());
  context.gnd.latticeConstant = 5.431e-10;  // silicon: GND maps in /analysis
  EXPECT_EQ(outputs.begin(context), 0);
  writeBlocks(outputs, 0, 20, 20);
  writeBlocks(outputs, 20, 21, 1);
  writeBlocks(outputs, 21, GRID.pointCount(), 13);
  outputs.finish();
  EXPECT_EQ(runPythonCheck(dir.path(), "hdf5 csv gnd"), 0);
  // A few cells by hand: the header and the failed point 3 (row 0, column 3).
  const std::string csv = readWholeFile(dir.path() + "/results.csv");
  EXPECT_EQ(csv.substr(0, csv.find('\n')),
            "row,col,e_xx,e_yy,e_zz,e_yz,e_xz,e_xy,phi_x,phi_y,phi_z,fit_r2,"
            "s_xx,s_yy,s_zz,s_yz,s_xz,s_xy,misorientation,kam,grain_depth,e_small_xx,e_small_yy,"
            "e_small_zz,"
            "e_small_yz,e_small_xz,e_small_xy,phi_small_x,phi_small_y,phi_small_z,"
            "orientation_phi1,orientation_Phi,orientation_phi2,sd_e_xx,sd_e_yy,sd_e_zz,sd_e_yz,"
            "sd_e_xz,sd_e_xy,sd_phi_x,sd_phi_y,sd_phi_z,sd_s_xx,sd_s_yy,sd_s_zz,sd_s_yz,sd_s_xz,"
            "sd_s_xy,precise,status,grain_id,reference_id,pc_x,pc_y,pc_z,phase");
  // Point 3's measurement failed; what the indexing says of it (misorientation, KAM) stays.
  EXPECT_NE(csv.find("\n0,3,nan,nan,nan,nan,nan,nan,nan,nan,nan,nan,nan,nan,nan,nan,nan,nan,"
                     "0.003,0.00023,3,nan,nan,nan,nan,nan,nan,nan,nan,nan,nan,nan,nan,"
                     "nan,nan,nan,nan,nan,nan,nan,nan,nan,nan,nan,nan,nan,nan,nan,nan,"
                     "ROI not measured,0,0,0.5003,0.2497,0.62503,1\n"),
            std::string::npos);
  // Point 0: e_xx = -2e-4 exactly, shortest round-trip text (std::to_chars picks the shorter
  // of fixed and scientific notation).
  EXPECT_NE(csv.find("\n0,0,-2e-04,-4e-04,"), std::string::npos);
}

TEST(ResultsWriters, CsvIsReadableWhileTheRunGoes) {
  TempDir dir;
  ResultsOutputs outputs({"csv"});
  outputs.begin(contextFor(dir.path()));
  writeBlocks(outputs, 0, 10, 10);
  // Not finished: the lines of the first block are on disk already.
  EXPECT_EQ(testing_support::splitLines(readWholeFile(dir.path() + "/results.csv")).size(), 11u);
  EXPECT_THROW(outputs.writeBlock(block(11, 5)), std::logic_error);  // a gap
}

bool sameArrays(const ScanResults& a, const ScanResults& b) {
  const auto same = [](const auto& x, const auto& y) {
    if (x.size() != y.size()) return false;
    for (Eigen::Index i = 0; i < x.size(); ++i) {
      const double u = x.data()[i], v = y.data()[i];
      if (!(u == v || (std::isnan(u) && std::isnan(v)))) return false;
    }
    return true;
  };
  return same(a.displacementGradient, b.displacementGradient) && same(a.strain, b.strain) &&
         same(a.rotation, b.rotation) && same(a.stress, b.stress) &&
         same(a.fitQuality, b.fitQuality) && same(a.roiShifts, b.roiShifts) &&
         a.status == b.status && a.grainId == b.grainId && a.referenceId == b.referenceId &&
         same(a.strainSd, b.strainSd) && same(a.rotationSd, b.rotationSd) &&
         same(a.stressSd, b.stressSd) && a.phase == b.phase;
}

// Runs `body` in a child process that ends with _exit (no destructors, no HDF5 close): a crash
// as far as the files are concerned. Returns the child's exit code.
template <typename Body>
int inCrashingChild(Body body) {
  const pid_t pid = fork();
  if (pid == 0) {
    int code = 0;
    try {
      code = body();
    } catch (...) {
      code = 99;
    }
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// A run killed after three blocks, with a fourth block's data on disk but not yet counted
// (garbage values standing for a half-written block), is continued: the resumed files (HDF5,
// CSV, PNG maps) equal those of an uninterrupted run, and h5py sees the complete file.
TEST(ResultsWriters, InterruptedRunResumesToTheUninterruptedFiles) {
  TempDir whole, resumed;
  const std::vector<std::string> names{"csv", "hdf5", "png"};
  {
    ResultsOutputs outputs(names);
    outputs.begin(contextFor(whole.path()));
    writeBlocks(outputs, 0, GRID.pointCount(), 8);
    outputs.finish();
  }
  const int child = inCrashingChild([&] {
    ResultsOutputs outputs(names);
    outputs.begin(contextFor(resumed.path()));
    writeBlocks(outputs, 0, 24, 8);
    return 0;
  });
  ASSERT_EQ(child, 0);
  {
    const ResultsFileInfo info = readResultsFileInfo(resumed.path() + "/results.h5");
    EXPECT_EQ(info.pointsWritten, 24);
    EXPECT_FALSE(info.complete);
  }
  // The garbage block: written through a resumed writer that then forgets it again.
  {
    auto hdf5 = createResultsWriter("hdf5");
    ASSERT_EQ(hdf5->begin(contextFor(resumed.path(), true)), 24);
    ScanResults garbage(GRID, ROIS, 24, 8);
    garbage.strain.setConstant(123.0);
    garbage.status.assign(8, PointStatus::Failed);
    hdf5->writeBlock(garbage);
    hdf5->restartAt(24);
  }  // destroyed without finish
  {
    ResultsOutputs outputs(names);
    const int64_t start = outputs.begin(contextFor(resumed.path(), true));
    EXPECT_EQ(start, 24);
    writeBlocks(outputs, start, GRID.pointCount(), 5);
    outputs.finish();
  }
  EXPECT_TRUE(sameArrays(readResultsFile(whole.path() + "/results.h5"),
                         readResultsFile(resumed.path() + "/results.h5")));
  EXPECT_EQ(readWholeFile(whole.path() + "/results.csv"), readWholeFile(resumed.path() + "/results.csv"));
  for (const char* map : {"map_e_xx.png", "map_fit_r2.png", "map_s_xy.png"}) {
    const std::string a = readWholeFile(whole.path() + "/" + map);
    EXPECT_FALSE(a.empty()) << map;
    EXPECT_EQ(a, readWholeFile(resumed.path() + "/" + map)) << map;
  }
  EXPECT_EQ(runPythonCheck(resumed.path(), "hdf5 csv"), 0);
}

TEST(ResultsWriters, ResumeRefusesAnotherProjectAndNamesTheLine) {
  TempDir dir;
  {
    ResultsOutputs outputs({"hdf5"});
    outputs.begin(contextFor(dir.path()));
    writeBlocks(outputs, 0, 10, 10);
  }  // interrupted
  WriterContext other = contextFor(dir.path(), true);
  other.projectText = std::string(PROJECT).replace(std::string(PROJECT).find("columns = 9"), 11, "columns = 8");
  try {
    ResultsOutputs outputs({"hdf5"});
    outputs.begin(other);
    FAIL() << "a different project was continued";
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("results.h5"), std::string::npos) << message;
    EXPECT_NE(message.find("line 4"), std::string::npos) << message;
    EXPECT_NE(message.find("columns = 9"), std::string::npos) << message;
    EXPECT_NE(message.find("columns = 8"), std::string::npos) << message;
  }
  WriterContext otherVersion = contextFor(dir.path(), true);
  otherVersion.programVersion = "hrstrain 9.9";
  EXPECT_THROW(ResultsOutputs({"hdf5"}).begin(otherVersion), std::runtime_error);
  // The refused file is untouched and can still be continued by its own project.
  EXPECT_EQ(readResultsFileInfo(dir.path() + "/results.h5").pointsWritten, 10);
  ResultsOutputs outputs({"hdf5"});
  EXPECT_EQ(outputs.begin(contextFor(dir.path(), true)), 10);
}

TEST(ResultsWriters, ResumeWithoutFileOrWithoutResumableOutputStartsAtZero) {
  TempDir dir;
  ResultsOutputs hdf5({"hdf5"});
  EXPECT_EQ(hdf5.begin(contextFor(dir.path(), true)), 0);
  ResultsOutputs csv({"csv"});
  EXPECT_EQ(csv.begin(contextFor(dir.path(), true)), 0);
}

// A file-size limit stands in for a full disk: the results file is allocated in full when it is
// created, so the run stops at once with the file's name instead of hours later.
TEST(ResultsWriters, FullDiskIsReportedWithTheFileName) {
  TempDir dir;
  const int child = inCrashingChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{16 * 1024, 16 * 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    WriterContext context = contextFor(dir.path());
    context.grid = ScanGrid{100, 100, 1.0, 1.0};  // about 6 MB of results
    try {
      ResultsOutputs outputs({"hdf5"});
      outputs.begin(context);
      return 1;  // not noticed
    } catch (const std::runtime_error& e) {
      const std::string message = e.what();
      return message.find(dir.path() + "/results.h5") != std::string::npos ? 0 : 2;
    }
  });
  EXPECT_EQ(child, 0);
}

}  // namespace
}  // namespace hrstrain
