// hrstrain-mpi under the MPI launcher on this machine, against hrstrain on the same small scan:
// the same ten scripts for any process count, failed points named and NaN on whichever rank they
// fall, one refusal message for the whole job, and no hang when a process dies.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "e2e_support.h"
#include "scan/scan_loop.h"

namespace hrstrain::e2e {
namespace {

const std::string HRSTRAIN = binaryPath("src/app/hrstrain");
const std::string HRSTRAIN_REFINE = binaryPath("src/app/hrstrain-refine");
const std::string HRSTRAIN_MPI = binaryPath("mpi/hrstrain-mpi");
constexpr int TIMEOUT_SECONDS = 120;

// The launcher's arguments for k processes of program on this machine (as root in a container,
// more processes than cores; --noprefix keeps the test's gnuplot double first on the search path).
std::vector<std::string> launch(int processes, const std::string& program,
                                const std::vector<std::string>& args = {}) {
  std::vector<std::string> all = {"--oversubscribe", "--allow-run-as-root", "--noprefix", "-np",
                                  std::to_string(processes), program};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// One OpenMP thread per process: the machine has few cores and the tests start several processes.
const std::map<std::string, std::string> ONE_THREAD = {{"OMP_NUM_THREADS", "1"}};

RunResult runMpi(const fs::path& dir, const std::vector<std::string>& launcherArgs) {
  return runProgram(HRSTRAIN_MPIEXEC, dir, ONE_THREAD, launcherArgs, TIMEOUT_SECONDS);
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// FFTW_MEASURE picks its transform plans per process by timing them, and two plans may round
// differently in the last bit. Values that are sums of much larger terms (a strain of 1e-15 where
// the map holds 1e-4) then print differently; everything else agrees to every printed digit. So
// the scripts must be equal byte for byte, or else equal in every non-number character (blanks
// aside) with every number within 1e-10 of the largest magnitude in the file.
const std::regex NUMBER("-?(nan|inf|[0-9]+\\.?[0-9]*(e[-+][0-9]+)?)");
constexpr double RELATIVE_TOLERANCE = 1e-10;

struct ScriptText {
  std::string skeleton;         // the text with each number replaced by '#', blanks removed
  std::vector<double> numbers;  // the numbers in order
};

ScriptText splitScript(const std::string& text) {
  ScriptText script;
  for (std::sregex_iterator it(text.begin(), text.end(), NUMBER), end; it != end; ++it)
    script.numbers.push_back(std::strtod(it->str().c_str(), nullptr));
  for (char ch : std::regex_replace(text, NUMBER, "#"))
    if (ch != ' ') script.skeleton += ch;
  return script;
}

void expectSameScripts(const fs::path& expected, const fs::path& actual) {
  for (const auto& name : scriptNames()) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::exists(actual / name));
    const std::string a = readFile(expected / name);
    const std::string b = readFile(actual / name);
    if (a == b) continue;
    const ScriptText sa = splitScript(a);
    const ScriptText sb = splitScript(b);
    ASSERT_EQ(sb.skeleton, sa.skeleton);
    ASSERT_EQ(sb.numbers.size(), sa.numbers.size());
    double scale = 0;
    for (double v : sa.numbers)
      if (std::isfinite(v)) scale = std::max(scale, std::abs(v));
    for (size_t i = 0; i < sa.numbers.size(); ++i) {
      if (std::isnan(sa.numbers[i])) {
        EXPECT_TRUE(std::isnan(sb.numbers[i])) << "number " << i;
      } else {
        EXPECT_NEAR(sb.numbers[i], sa.numbers[i], RELATIVE_TOLERANCE * scale) << "number " << i;
      }
    }
  }
}

const std::regex SHIFT_LINE("(-?[0-9.e+-]+|-?nan) (-?[0-9.e+-]+|-?nan)");
const std::regex RANK_PROGRESS("rank ([0-9]+): Completed ([0-9]+)/([0-9]+)");
const std::regex PLAIN_PROGRESS("Completed ([0-9]+)/([0-9]+)");

// Every console line is whole: a shift line, a progress line or a gnuplot line. With one process
// the progress lines are hrstrain's; with more, rank r counts 1 .. m_r once each, m_r being the
// points of its column block.
void expectConsole(const std::string& out, int processes, int rows, int columns) {
  std::map<int, std::multiset<int>> counts;  // rank -> printed counts
  int shiftLines = 0;
  for (const std::string& line : linesOf(out)) {
    std::smatch m;
    if (std::regex_match(line, SHIFT_LINE)) {
      ++shiftLines;
    } else if (processes > 1 && std::regex_match(line, m, RANK_PROGRESS)) {
      const int rank = std::stoi(m[1]);
      ASSERT_LT(rank, processes) << line;
      EXPECT_EQ(std::stoi(m[3]), columnBlock(columns, processes, rank).count * rows) << line;
      counts[rank].insert(std::stoi(m[2]));
    } else if (processes == 1 && std::regex_match(line, m, PLAIN_PROGRESS)) {
      EXPECT_EQ(std::stoi(m[2]), rows * columns) << line;
      counts[0].insert(std::stoi(m[1]));
    } else {
      EXPECT_EQ(line, "Opening gnuplot... succeded.");
    }
  }
  EXPECT_EQ(shiftLines, 4 * rows * columns);  // four ROIs per point
  for (int rank = 0; rank < processes; ++rank) {
    std::multiset<int> expected;
    for (int n = 1; n <= columnBlock(columns, processes, rank).count * rows; ++n) expected.insert(n);
    EXPECT_EQ(counts[rank], expected) << "rank " << rank;
  }
}

// writeSmallScan repeats its shifts every third column; here every column gets a shift of its
// own, so that a point gathered into the wrong column cannot go unnoticed.
SmallScan writeDistinctColumnScan(const fs::path& dir, int rows, int columns) {
  const SmallScan scan = writeSmallScan(dir, rows, columns);
  const cv::Mat si = siliconPattern();
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c)
      cv::imwrite((dir / "p" / ("s" + std::to_string(r) + "_" + std::to_string(c) + ".tiff"))
                      .string(),
                  translated(si, 0.4 * c - 1, 0.5 * (r % 2) + 0.1 * c));
  return scan;
}

struct ProcessCase {
  int rows, columns, processes;
  bool refine;
};

void PrintTo(const ProcessCase& c, std::ostream* os) {
  *os << c.rows << " x " << c.columns << " on " << c.processes << (c.refine ? " refined" : "");
}

class SameScripts : public testing::TestWithParam<ProcessCase> {};

TEST_P(SameScripts, AsHrstrainWithWholeConsoleLines) {
  const ProcessCase& c = GetParam();
  TempDir single, distributed;
  writeDistinctColumnScan(single.path(), c.rows, c.columns);
  writeDistinctColumnScan(distributed.path(), c.rows, c.columns);
  const RunResult reference = runProgram(c.refine ? HRSTRAIN_REFINE : HRSTRAIN, single.path());
  ASSERT_EQ(reference.exitStatus, 0) << reference.err;
  const RunResult run = runMpi(
      distributed.path(),
      launch(c.processes, HRSTRAIN_MPI,
             c.refine ? std::vector<std::string>{"--refine"} : std::vector<std::string>{}));
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(listFiles(distributed.path()), listFiles(single.path()));
  expectSameScripts(single.path(), distributed.path());
  expectConsole(run.out, c.processes, c.rows, c.columns);
}

INSTANTIATE_TEST_SUITE_P(
    Mpi, SameScripts,
    testing::Values(ProcessCase{2, 5, 1, false}, ProcessCase{2, 5, 2, false},
                    ProcessCase{2, 5, 3, false},
                    ProcessCase{3, 2, 3, false},  // fewer columns than processes: rank 2 idle
                    ProcessCase{2, 3, 2, true}),  // --refine against hrstrain-refine
    [](const testing::TestParamInfo<ProcessCase>& info) {
      const ProcessCase& c = info.param;
      return std::to_string(c.rows) + "x" + std::to_string(c.columns) + "On" +
             std::to_string(c.processes) + (c.refine ? "Refined" : "");
    });

TEST(Mpi, MissingPatternOnTheSecondRankIsNamedAndNaNAndEndsWithStatus2) {
  const int rows = 2, columns = 4;  // on two processes, rank 1 scans columns 2 and 3
  TempDir single, distributed;
  writeSmallScan(single.path(), rows, columns);
  writeSmallScan(distributed.path(), rows, columns);
  fs::remove(single.path() / "p" / "s1_3.tiff");
  fs::remove(distributed.path() / "p" / "s1_3.tiff");
  const RunResult reference = runProgram(HRSTRAIN, single.path());
  ASSERT_EQ(reference.exitStatus, 2) << reference.err;

  const RunResult run = runMpi(distributed.path(), launch(2, HRSTRAIN_MPI));
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitStatus, 2) << run.err;
  EXPECT_NE(run.err.find("hrstrain: scan point (row 1, column 3): pattern 'p/s1_3.tiff'"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("hrstrain: 1 of 8 scan point(s) failed (named above); their map cells "
                         "are NaN\n"),
            std::string::npos)
      << run.err;
  // The same scripts as hrstrain's, NaN cell included.
  expectSameScripts(single.path(), distributed.path());
  EXPECT_NE(readFile(distributed.path() / "coeff_determination.txt").find("nan"),
            std::string::npos);
}

// hrstrain-refine's closing summary counts the ROI outcomes of every rank.
TEST(Mpi, RefinedRoiOutcomesAreSummedOverTheRanks) {
  const int rows = 2, columns = 4;  // on two processes, rank 0 scans columns 0-1, rank 1 2-3
  TempDir dir;
  writeSmallScan(dir.path(), rows, columns);
  for (const char* name : {"p/s0_0.tiff", "p/s1_3.tiff"}) {
    cv::Mat image;
    const std::string path = (dir.path() / name).string();
    cv::imread(path, cv::IMREAD_UNCHANGED).convertTo(image, CV_32F);
    image(cv::Rect(100, 100, 20, 20)).setTo(std::nanf(""));  // inside ROI 0 only: no peak
    ASSERT_TRUE(cv::imwrite(path, image));
  }
  const RunResult run = runMpi(dir.path(), launch(2, HRSTRAIN_MPI, {"--refine"}));
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_NE(run.err.find("hrstrain: 2 ROI measurement(s) found no correlation peak or no "
                         "converged registration; their points are NaN in the maps\n"
                         "hrstrain: ROI outcomes: 30 converged, 2 no correlation peak\n"),
            std::string::npos)
      << run.err;
}

// Lines of standard error that come from the program (the launcher adds its own notes).
std::vector<std::string> programErrorLines(const std::string& err) {
  std::vector<std::string> lines;
  for (const std::string& line : linesOf(err))
    if (line.rfind("hrstrain", 0) == 0) lines.push_back(line);
  return lines;
}

TEST(Mpi, RefusalOnAnyRankStopsEveryRankWithOneMessage) {
  // Rank 0 and rank 1 in different working directories; only rank 1's has no reference pattern.
  TempDir good, bad;
  writeSmallScan(good.path(), 2, 2);
  writeSmallScan(bad.path(), 2, 2);
  fs::remove(bad.path() / "ref.tiff");
  const RunResult run = runMpi(
      good.path(), {"--oversubscribe", "--allow-run-as-root", "--noprefix", "-np", "1", "--wdir",
                    good.path().string(), HRSTRAIN_MPI, ":", "-np", "1", "--wdir",
                    bad.path().string(), HRSTRAIN_MPI});
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitStatus, 1) << run.err;
  const std::vector<std::string> lines = programErrorLines(run.err);
  ASSERT_EQ(lines.size(), 1u) << run.err;
  EXPECT_EQ(lines[0].rfind("hrstrain: rank 1 (", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("reference pattern 'ref.tiff'"), std::string::npos) << lines[0];
  EXPECT_EQ(run.out, "");
  for (const auto& name : scriptNames()) EXPECT_FALSE(fs::exists(good.path() / name)) << name;

  // Refused everywhere (no scan rows): rank 0 alone prints hrstrain's message.
  TempDir everywhere;
  SmallScan scan = writeSmallScan(everywhere.path(), 2, 2);
  scan.config.scanRows = 0;
  writeFile(everywhere.path() / "config", formatConfig(scan.config));
  const RunResult expected = runProgram(HRSTRAIN, everywhere.path());
  const RunResult all = runMpi(everywhere.path(), launch(3, HRSTRAIN_MPI));
  EXPECT_EQ(all.exitStatus, 1) << all.err;
  EXPECT_EQ(programErrorLines(all.err), programErrorLines(expected.err));
  ASSERT_EQ(programErrorLines(all.err).size(), 1u) << all.err;
}

TEST(Mpi, CommandLineAndMissingConfig) {
  TempDir empty;
  const RunResult noConfig = runMpi(empty.path(), launch(2, HRSTRAIN_MPI));
  EXPECT_EQ(noConfig.exitStatus, 0) << noConfig.err;
  EXPECT_EQ(noConfig.out, "Error in opening config file...(this may or may not be on purpose)");
  EXPECT_TRUE(listFiles(empty.path()).empty());

  const RunResult help = runMpi(empty.path(), launch(2, HRSTRAIN_MPI, {"--help"}));
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_EQ(help.out.rfind("usage: mpirun -np K hrstrain-mpi [--refine]\n", 0), 0u) << help.out;
  EXPECT_EQ(help.out.find("usage:", 1), std::string::npos) << "printed by more than one rank";
  EXPECT_TRUE(listFiles(empty.path()).empty());

  const RunResult version = runMpi(empty.path(), launch(2, HRSTRAIN_MPI, {"--version"}));
  EXPECT_EQ(version.exitStatus, 0) << version.err;
  EXPECT_EQ(version.out, "hrstrain-mpi " HRSTRAIN_VERSION "\n");  // one line, from rank 0 alone
  EXPECT_TRUE(listFiles(empty.path()).empty());

  const RunResult unknown = runMpi(empty.path(), launch(2, HRSTRAIN_MPI, {"--threads=4"}));
  EXPECT_EQ(unknown.exitStatus, 1);
  EXPECT_EQ(programErrorLines(unknown.err),
            std::vector<std::string>{"hrstrain-mpi: unknown option '--threads=4'"});
  EXPECT_NE(unknown.err.find("usage: mpirun -np K hrstrain-mpi"), std::string::npos);
}

TEST(Mpi, AProcessThatDiesEndsTheJobWithoutHanging) {
  // Rank 1 is killed shortly after its start, while rank 0 prepares or waits for it.
  TempDir dir;
  writeSmallScan(dir.path(), 4, 8);  // long enough that rank 1 cannot finish before it dies
  const fs::path wrapper = dir.path() / "die-on-rank-1.sh";
  writeFile(wrapper,
            "#!/bin/sh\n"
            "if [ \"$OMPI_COMM_WORLD_RANK\" = 1 ]; then (sleep 0.3; kill -KILL $$) & fi\n"
            "exec \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  const RunResult run = runMpi(dir.path(), launch(2, wrapper.string(), {HRSTRAIN_MPI}));
  EXPECT_FALSE(run.timedOut);
  EXPECT_NE(run.exitStatus, 0) << run.err;
  for (const auto& name : scriptNames()) EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
}

}  // namespace
}  // namespace hrstrain::e2e
