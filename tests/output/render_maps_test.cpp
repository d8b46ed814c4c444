// The real gnuplot on scripts from the writer, through scripts/render-maps.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "output/map_scripts.h"
#include "results/map_table.h"
#include "output_test_support.h"

namespace hrstrain {
namespace {

using namespace testing_support;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

const char* const NAMES[10] = {
    "strain_tensor_e_{xx}", "strain_tensor_e_{yy}", "strain_tensor_e_{zz}", "strain_tensor_e_{yz}",
    "strain_tensor_e_{xz}", "strain_tensor_e_{xy}", "rotation_phi_x",       "rotation_phi_y",
    "rotation_phi_z",       "coeff_determination"};

std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (const char ch : text) {
    if (ch == '\'')
      out += "'\\''";
    else
      out.push_back(ch);
  }
  return out + "'";
}

struct Outcome {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs the companion script in workingDirectory, with the real gnuplot on PATH.
Outcome renderMaps(const std::string& workingDirectory, const std::vector<std::string>& args) {
  TempDir capture;
  std::string command =
      "cd " + shellQuoted(workingDirectory) + " && " + shellQuoted(HRSTRAIN_RENDER_MAPS);
  for (const std::string& arg : args) command += " " + shellQuoted(arg);
  command +=
      " >" + shellQuoted(capture.path() + "/out") + " 2>" + shellQuoted(capture.path() + "/err");
  const int status = std::system(command.c_str());
  Outcome outcome;
  outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.out = readWholeFile(capture.path() + "/out");
  outcome.err = readWholeFile(capture.path() + "/err");
  return outcome;
}

bool isPng(const std::string& path) {
  return readWholeFile(path).rfind("\x89PNG\r\n\x1a\n", 0) == 0;
}

// A 4 x 5 scan with smoothly varying, signed values of very different size per map; cells
// listed in blank get NaN in every map.
struct ScanMaps {
  std::string outputPrefix;
  ScanResults results;

  ScanMaps(const std::string& prefix, const std::vector<int>& blank)
      : outputPrefix(prefix), results(ScanGrid{4, 5, 0, 0}, 0) {
    for (int p = 0; p < 20; ++p) {
      for (int k = 0; k < 6; ++k)
        results.strain(k, p) = std::sin(0.7 * p + k) * std::pow(10.0, -3 - k);
      for (int k = 0; k < 3; ++k) results.rotation(k, p) = (p - 9.5) * std::pow(10.0, -4 + 2 * k);
      results.fitQuality(p) = 1.0 - 0.01 * p;
    }
    for (const int p : blank) {
      results.strain.col(p).setConstant(NaN);
      results.rotation.col(p).setConstant(NaN);
      results.fitQuality(p) = NaN;
    }
  }
  // Written with a recording stand-in for gnuplot, so that no plot window is opened.
  void write(const std::string& watched) const {
    FakeGnuplot gnuplot(watched);
    ::testing::internal::CaptureStdout();
    const int unwritten = writeMapScripts(outputPrefix, 20, results, nullptr);
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(unwritten, 0);
  }
};

class RenderMaps : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v gnuplot >/dev/null 2>&1") != 0)
      FAIL() << "gnuplot is not installed (scripts/setup installs it)";
  }
  TempDir root;
};

TEST_F(RenderMaps, EveryMapOfARunRendersWithoutAMessage) {
  // A directory with a quote and a blank, given without its trailing separator.
  const std::string dir = root.path() + "/it's out";
  fs::create_directory(dir);
  ScanMaps(dir + "/", {}).write(dir);

  const Outcome outcome = renderMaps(root.path(), {dir});
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  std::string expectedOut;
  for (const char* name : NAMES) {
    EXPECT_TRUE(isPng(dir + "/" + name + ".png")) << name;
    expectedOut += dir + "/" + name + ".png\n";
  }
  EXPECT_EQ(outcome.out, expectedOut);
}

// Failed points are left blank, at the corners too, in maps whose values do not straddle 0
// (fit quality) and in a map without a single value. gnuplot notes once per map that the
// matrix has undefined values, and says nothing else; the companion accepts exactly that note.
TEST_F(RenderMaps, MapsWithBlankCellsRender) {
  const std::string prefix = root.path() + "/run_";
  ScanMaps run(prefix, {0, 7, 10, 13, 19});
  run.results.rotation.row(2).setConstant(NaN);
  run.write(root.path());

  for (const char* name : NAMES) {
    SCOPED_TRACE(name);
    const std::string script = prefix + name + ".txt";
    const std::string command = "gnuplot -e \"set terminal pngcairo; set output '/dev/null'\" " +
                                shellQuoted(script) + " 2>&1 >/dev/null";
    std::string messages;
    if (FILE* p = popen(command.c_str(), "r")) {
      char buffer[512];
      for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) messages.append(buffer, n);
      EXPECT_EQ(pclose(p), 0) << messages;
    }
    for (const std::string& line : splitLines(messages)) {
      if (line.empty()) continue;
      EXPECT_NE(line.find("warning: matrix contains missing or undefined values"),
                std::string::npos)
          << line;
    }
  }

  const Outcome outcome = renderMaps(root.path(), {prefix});
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  for (const char* name : NAMES) {
    EXPECT_TRUE(isPng(prefix + name + ".png")) << name;
    EXPECT_NE(outcome.out.find(prefix + name + ".png (cells without a value left blank)\n"),
              std::string::npos)
        << outcome.out;
  }
}

// A map gnuplot refuses to draw (all cells equal: an empty colour range) and a missing script each
// fail, are named, and make the exit status non-zero; the remaining maps are still rendered, and no
// PNG is left beside a script that failed. With no argument the scripts are looked for in the
// working directory.
TEST_F(RenderMaps, FailuresAreNamedAndSetTheExitStatus) {
  const std::string dir = root.path() + "/";
  ScanMaps run(dir, {});
  run.results.fitQuality.setConstant(0.5);
  run.write(root.path());
  fs::remove(dir + "rotation_phi_x.txt");
  writeWholeFile(dir + "coeff_determination.png", "an older rendering");

  const Outcome outcome = renderMaps(root.path(), {});
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_NE(outcome.err.find("coeff_determination.txt"), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find("rotation_phi_x.txt"), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find("2 of 10 map(s) not rendered"), std::string::npos) << outcome.err;
  for (const char* name : NAMES) {
    const std::string png = dir + name + ".png";
    const bool expected =
        std::string(name) != "coeff_determination" && std::string(name) != "rotation_phi_x";
    EXPECT_EQ(isPng(png), expected) << name;
    EXPECT_EQ(fs::exists(png), expected) << name;
    EXPECT_FALSE(fs::exists(png + ".partial.png")) << name;
  }
}

// The render script keeps its own list of script names (it runs without the build); it must be
// the map table's list, in the table's order.
TEST(RenderMapsList, IsTheMapTablesListOfScripts) {
  const std::string script = readWholeFile(HRSTRAIN_RENDER_MAPS);
  const size_t start = script.find("names=(");
  ASSERT_NE(start, std::string::npos);
  const size_t end = script.find(')', start);
  ASSERT_NE(end, std::string::npos);
  std::vector<std::string> listed;
  for (size_t at = script.find('"', start); at != std::string::npos && at < end;) {
    const size_t close = script.find('"', at + 1);
    listed.push_back(script.substr(at + 1, close - at - 1) + ".txt");
    at = script.find('"', close + 1);
  }
  std::vector<std::string> table;
  for (const MapDescriptor& map : mapTable())
    if (map.scriptFile != nullptr) table.push_back(map.scriptFile);
  EXPECT_EQ(listed, table);
}

}  // namespace
}  // namespace hrstrain
