// The map scripts: their text, their files and the gnuplot process started on each.

#include "output/map_scripts.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "output_test_support.h"

namespace hrstrain {
namespace {

using namespace testing_support;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

Eigen::MatrixXd rowsOf(std::initializer_list<std::initializer_list<double>> rows) {
  const Eigen::Index r = static_cast<Eigen::Index>(rows.size());
  const Eigen::Index c = r == 0 ? 0 : static_cast<Eigen::Index>(rows.begin()->size());
  Eigen::MatrixXd m(r, c);
  Eigen::Index i = 0;
  for (const auto& row : rows) {
    Eigen::Index j = 0;
    for (const double v : row) m(i, j++) = v;
    ++i;
  }
  return m;
}

// Everything after the header's empty line.
std::string dataBlockOf(const std::string& script) {
  const size_t plot = script.find("\nsplot '-' matrix ");
  const size_t end = plot == std::string::npos ? plot : script.find("\n\n", plot + 1);
  return end == std::string::npos ? "<no splot line>" : script.substr(end + 2);
}

std::string lineOf(const std::string& script, size_t number) {
  const std::vector<std::string> lines = splitLines(script);
  return number >= 1 && number <= lines.size() ? lines[number - 1] : "<no line>";
}

// The whole file, written by hand from the layout rules: a 2 x 3 strain map with negative,
// whole, tiny and large values; W = 7 ("1.5e+06", "-42.125").
TEST(MapScriptText, StrainScriptMatchesByteForByte) {
  const Eigen::MatrixXd image = rowsOf({{0.5, -0.25, 3.0}, {1e-07, 1.5e+06, -42.125}});
  const std::string expected =
      "reset session\n"
      "set title 'Strain e_{xy} [-]'\n"
      "unset key\n"
      "set tic scale 0\n"
      "# Color runs from white to green\n"
      "set palette defined ( 0 'blue', 1 'red' )\n"
      "set cbrange [-42.125:1.5e+06]\n"
      "set size ratio -1\n"
      "set xrange [-0.5:2.5]\n"
      "set yrange [3.5:-0.5] reverse\n"
      "set format xy ''\n"
      "set view map\n"
      "set arrow from 3,3.5-1 to 15,3.5-1 nohead front lw 2\n"
      "set for [i=0:4] arrow from 3+i*12/4,3.5-0.5 to 3+i*12/4,3.5-1.5 nohead front lw 1.2\n"
      "set label '240 nm'  at  16,3.5-1 front \n"
      "splot '-' matrix with image\n"
      "\n"
      "    0.5   -0.25       3\n"
      "  1e-07 1.5e+06 -42.125";
  EXPECT_EQ(mapScriptText(MapGroup::Strain, "e_{xy}", image, 20), expected);
}

// The three kinds differ only in the title and the palette; the fit-quality script ignores the
// label.
TEST(MapScriptText, KindsDifferInTitleAndPaletteOnly) {
  const Eigen::MatrixXd image = rowsOf({{0.25, 1.0}});
  struct Case {
    MapGroup group;
    const char* label;
    const char* title;
    const char* palette;
  };
  const Case cases[] = {
      {MapGroup::Strain, "e_{zz}", "set title 'Strain e_{zz} [-]'",
       "set palette defined ( 0 'blue', 1 'red' )"},
      {MapGroup::Rotation, "phi_y", "set title 'Rotation phi_y [rad]'",
       "set palette defined ( 0 'blue', 1 'green' )"},
      {MapGroup::FitQuality, "ignored", "set title 'Confidence index of the LLS solver'",
       "set palette grayscale"},
  };
  const std::vector<std::string> reference =
      splitLines(mapScriptText(MapGroup::Strain, "e_{zz}", image, 20));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const std::vector<std::string> lines = splitLines(mapScriptText(c.group, c.label, image, 20));
    ASSERT_EQ(lines.size(), reference.size());
    EXPECT_EQ(lines[1], c.title);
    EXPECT_EQ(lines[5], c.palette);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i == 1 || i == 5) continue;
      EXPECT_EQ(lines[i], reference[i]) << "line " << i + 1;
    }
  }
}

// XEND, YEND and BAR from the scan size and the step, and the lines they stand in.
TEST(MapScriptText, ScanSizeAndStepSetRangesAndScaleBar) {
  struct Case {
    int rows, cols, step;
    const char* xEnd;
    const char* yEnd;
    const char* bar;
  };
  const Case cases[] = {
      {50, 50, 20, "49.5", "51.5", "240"},  // the default scan
      {1, 1, 20, "0.5", "2.5", "240"},
      {1, 1000000, 5, "1e+06", "2.5", "60"},  // 999999.5 rounded to six significant digits
      {316, 2, 0, "1.5", "317.5", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.cols));
    const std::string script =
        mapScriptText(MapGroup::Strain, "e_{xx}", Eigen::MatrixXd::Ones(c.rows, c.cols), c.step);
    const std::string y = c.yEnd;
    EXPECT_EQ(lineOf(script, 9), std::string("set xrange [-0.5:") + c.xEnd + "]");
    EXPECT_EQ(lineOf(script, 10), "set yrange [" + y + ":-0.5] reverse");
    EXPECT_EQ(lineOf(script, 13),
              "set arrow from 3," + y + "-1 to 15," + y + "-1 nohead front lw 2");
    EXPECT_EQ(lineOf(script, 14), "set for [i=0:4] arrow from 3+i*12/4," + y + "-0.5 to 3+i*12/4," +
                                      y + "-1.5 nohead front lw 1.2");
    EXPECT_EQ(lineOf(script, 15),
              std::string("set label '") + c.bar + " nm'  at  16," + y + "-1 front ");
  }
}

TEST(MapScriptText, DataBlockLayout) {
  struct Case {
    const char* what;
    Eigen::MatrixXd image;
    const char* cbrange;
    const char* block;
  };
  const Case cases[] = {
      {"minus sign counts in the width", rowsOf({{0.5, -0.25}}), "set cbrange [-0.25:0.5]",
       "  0.5 -0.25"},
      {"whole numbers without a decimal point", rowsOf({{1.0, -2.0}, {100.0, 0.0}}),
       "set cbrange [-2:100]", "  1  -2\n100   0"},
      {"six significant digits, exponent form", rowsOf({{1234567.0, 0.0001}, {0.00001, 2.5}}),
       "set cbrange [1e-05:1.23457e+06]", "1.23457e+06      0.0001\n      1e-05         2.5"},
      {"a 1 x 1 scan: one number, no line end", rowsOf({{0.75}}), "set cbrange [0.75:0.75]",
       "0.75"},
      {"all equal: the same text twice", rowsOf({{-3.0, -3.0}}), "set cbrange [-3:-3]", "-3 -3"},
      {"a one-column scan", rowsOf({{1.0}, {22.0}, {3.0}}), "set cbrange [1:22]", " 1\n22\n 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string script = mapScriptText(MapGroup::Rotation, "phi_x", c.image, 20);
    EXPECT_EQ(lineOf(script, 7), c.cbrange);
    EXPECT_EQ(dataBlockOf(script), c.block);
  }
}

// For finite values the block is exactly what Eigen's own stream output makes of the image.
TEST(MapScriptText, DataBlockEqualsEigenStreamOutput) {
  Eigen::MatrixXd mixed(4, 5);
  for (Eigen::Index r = 0; r < mixed.rows(); ++r)
    for (Eigen::Index c = 0; c < mixed.cols(); ++c)
      mixed(r, c) = std::pow(-7.3, static_cast<double>(r * 5 + c) - 9.0) * (c % 2 ? 1 : -1);
  const Eigen::MatrixXd cases[] = {
      rowsOf({{0.5, -0.25, 3.0}, {1e-07, 1.5e+06, -42.125}}),
      rowsOf({{123456.0, 1234567.0, -0.000123456}}),
      // The edges of the number format: exponent thresholds, rounding, signed zero, extremes.
      rowsOf({{-0.0, 0.0001, 0.000099999995, 999999.4, 999999.5, 123456.5, 5e-324,
               -1.7976931348623157e308}}),
      rowsOf({{1.0}}),
      mixed,
  };
  for (const Eigen::MatrixXd& image : cases) {
    std::ostringstream eigenText;
    eigenText << image;
    EXPECT_EQ(dataBlockOf(mapScriptText(MapGroup::FitQuality, "", image, 20)), eigenText.str());
  }
}

// Cells without a value (failed points): written as "nan", which gnuplot leaves blank, and kept
// out of the colour range; infinities the same. Such a map is plotted flat, so that gnuplot
// draws it whichever cells are blank.
TEST(MapScriptText, NonFiniteCellsAreBlankAndOutsideTheColourRange) {
  const double negativeNaN = std::copysign(NaN, -1.0);
  struct Case {
    const char* what;
    Eigen::MatrixXd image;
    const char* cbrange;
    const char* block;
  };
  const Case cases[] = {
      {"NaN and infinities among values", rowsOf({{1.0, NaN, 7.5}, {-INF, 2.5, INF}}),
       "set cbrange [1:7.5]", "  1 nan 7.5\nnan 2.5 nan"},
      {"a NaN with its sign bit set", rowsOf({{negativeNaN, -0.125}}),
       "set cbrange [-0.125:-0.125]", "   nan -0.125"},
      {"no finite cell", rowsOf({{NaN, NaN}, {INF, NaN}}), "set cbrange [-1:1]",
       "nan nan\nnan nan"},
      {"an empty scan", Eigen::MatrixXd(0, 0), "set cbrange [-1:1]", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string script = mapScriptText(MapGroup::Strain, "e_{xx}", c.image, 20);
    EXPECT_EQ(lineOf(script, 7), c.cbrange);
    EXPECT_EQ(lineOf(script, 16), c.image.size() > 0 ? "splot '-' matrix using 1:2:(0):3 with image"
                                                     : "splot '-' matrix with image");
    EXPECT_EQ(lineOf(script, 17), "");
    EXPECT_EQ(dataBlockOf(script), c.block);
  }
}

TEST(CheckOutputWritable, CreatesAndRemovesAProbe) {
  TempDir dir;
  std::string reason = "untouched";
  EXPECT_TRUE(checkOutputWritable(dir.path() + "/", &reason));
  // outputPrefix is a prefix of file names, not necessarily a directory.
  EXPECT_TRUE(checkOutputWritable(dir.path() + "/run7_", &reason));
  EXPECT_TRUE(fs::is_empty(dir.path())) << "the probe must not stay behind";
}

TEST(CheckOutputWritable, NamesThePathAndTheSystemsReason) {
  TempDir dir;
  writeWholeFile(dir.path() + "/plain-file", "x");
  struct Case {
    std::string outputPrefix;
    int error;
  };
  const Case cases[] = {
      {dir.path() + "/missing/", ENOENT},
      {dir.path() + "/plain-file/", ENOTDIR},
  };
  for (const Case& c : cases) {
    std::string reason;
    EXPECT_FALSE(checkOutputWritable(c.outputPrefix, &reason));
    EXPECT_NE(reason.find(c.outputPrefix), std::string::npos) << reason;
    EXPECT_NE(reason.find(std::strerror(c.error)), std::string::npos) << reason;
  }
}

// --- writeMapScripts with a recording stand-in for gnuplot --------------------------------

const char* const FILE_NAMES[10] = {"strain_tensor_e_{xx}.txt", "strain_tensor_e_{yy}.txt",
                                    "strain_tensor_e_{zz}.txt", "strain_tensor_e_{yz}.txt",
                                    "strain_tensor_e_{xz}.txt", "strain_tensor_e_{xy}.txt",
                                    "rotation_phi_x.txt",       "rotation_phi_y.txt",
                                    "rotation_phi_z.txt",       "coeff_determination.txt"};

// A 2 x 3 scan whose maps hold easily recognised values: strain row k at point p is 10 k + p,
// rotation row k is 100 k + p, fit quality (r, c) is (3 r + c) / 10.
struct SmallRun {
  std::string outputPrefix;
  ScanResults results{ScanGrid{2, 3, 0, 0}, 0};

  explicit SmallRun(const std::string& prefix) : outputPrefix(prefix) {
    for (int p = 0; p < 6; ++p) {
      for (int k = 0; k < 6; ++k) results.strain(k, p) = 10 * k + p;
      for (int k = 0; k < 3; ++k) results.rotation(k, p) = 100 * k + p;
    }
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 3; ++c) results.fitQuality(r * 3 + c) = (3 * r + c) / 10.0;
  }
  // Messages go to sink, or to standard error as the programs print them.
  int write(DiagnosticSink* sink = nullptr) const {
    ConsoleDiagnostics console("hrstrain");
    return writeMapScripts(outputPrefix, 20, results, sink != nullptr ? sink : &console);
  }
};

std::string doubledQuotes(std::string text) {
  for (size_t at = text.find('\''); at != std::string::npos; at = text.find('\'', at + 2))
    text.insert(at, 1, '\'');
  return text;
}

std::string successLines(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "Opening gnuplot... succeded.\n";
  return text;
}

TEST(WriteMapScripts, WritesTenScriptsAndStartsGnuplotOnEachWhenComplete) {
  TempDir root;
  const std::string dir = root.path() + "/it's out/";
  fs::create_directory(dir);
  FakeGnuplot gnuplot(dir);
  const SmallRun run(dir);

  ::testing::internal::CaptureStdout();
  const int unwritten = run.write();
  const std::string console = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(unwritten, 0);
  EXPECT_EQ(console, successLines(10));
  ASSERT_EQ(gnuplot.processCount(), 10);

  std::string expectedEvents;
  for (int n = 1; n <= 10; ++n) {
    SCOPED_TRACE(FILE_NAMES[n - 1]);
    const std::string path = dir + FILE_NAMES[n - 1];
    const std::string text = readWholeFile(path);
    EXPECT_EQ(gnuplot.logFile("args", n), "-persist\n");
    EXPECT_EQ(gnuplot.logFile("stdin", n),
              "load '" + doubledQuotes(dir) + FILE_NAMES[n - 1] + "'\n");
    // When the process started, the script stood complete under its own name, with no
    // temporary beside it; and it is the file the load line names.
    const std::string listing = gnuplot.logFile("listing", n);
    EXPECT_NE(
        listing.find(std::string(FILE_NAMES[n - 1]) + " " + std::to_string(text.size()) + "\n"),
        std::string::npos)
        << listing;
    EXPECT_EQ(listing.find(".partial"), std::string::npos) << listing;
    EXPECT_EQ(gnuplot.logFile("script", n), text);
    expectedEvents += "start " + std::to_string(n) + "\nend " + std::to_string(n) + "\n";
  }
  // One gnuplot at a time: each ended before the next began.
  EXPECT_EQ(gnuplot.events(), expectedEvents);

  // The right map row, laid out row by row in point order.
  const std::string strainYy = readWholeFile(dir + FILE_NAMES[1]);
  EXPECT_EQ(lineOf(strainYy, 2), "set title 'Strain e_{yy} [-]'");
  EXPECT_EQ(dataBlockOf(strainYy), "10 11 12\n13 14 15");
  const std::string rotationZ = readWholeFile(dir + FILE_NAMES[8]);
  EXPECT_EQ(lineOf(rotationZ, 2), "set title 'Rotation phi_z [rad]'");
  EXPECT_EQ(dataBlockOf(rotationZ), "200 201 202\n203 204 205");
  EXPECT_EQ(dataBlockOf(readWholeFile(dir + FILE_NAMES[9])), "  0 0.1 0.2\n0.3 0.4 0.5");
  for (int k = 0; k < 6; ++k) {
    Eigen::MatrixXd image(2, 3);
    for (int p = 0; p < 6; ++p) image(p / 3, p % 3) = run.results.strain(k, p);
    EXPECT_EQ(readWholeFile(dir + FILE_NAMES[k]),
              mapScriptText(MapGroup::Strain, mapTable()[k].title, image, 20));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 10);
}

// An empty outputPrefix puts the files into the working directory and names them relative
// to it; a prefix that is not a directory becomes part of each name.
TEST(WriteMapScripts, OutputDirectoryIsAPlainPrefix) {
  TempDir root;
  FakeGnuplot gnuplot(root.path());
  const std::string oldDirectory = fs::current_path().string();
  fs::current_path(root.path());
  const SmallRun inWorkingDirectory("");
  const SmallRun withPrefix("run_");
  ::testing::internal::CaptureStdout();
  const int unwrittenHere = inWorkingDirectory.write();
  const int unwrittenPrefixed = withPrefix.write();
  ::testing::internal::GetCapturedStdout();
  fs::current_path(oldDirectory);

  EXPECT_EQ(unwrittenHere + unwrittenPrefixed, 0);
  ASSERT_EQ(gnuplot.processCount(), 20);
  for (int n = 1; n <= 10; ++n) {
    EXPECT_TRUE(fs::is_regular_file(root.path() + "/" + FILE_NAMES[n - 1]));
    EXPECT_TRUE(fs::is_regular_file(root.path() + "/run_" + FILE_NAMES[n - 1]));
    EXPECT_EQ(gnuplot.logFile("stdin", n), std::string("load '") + FILE_NAMES[n - 1] + "'\n");
    EXPECT_EQ(gnuplot.logFile("stdin", n + 10),
              std::string("load 'run_") + FILE_NAMES[n - 1] + "'\n");
  }
}

// gnuplot reads one command a line: a path with a line break is never sent, since the rest of
// it would run as commands of its own.
TEST(WriteMapScripts, PathWithALineBreakIsWrittenButNotSentToGnuplot) {
  TempDir root;
  const std::string prefix = root.path() + "/x'\nsystem('touch injected')\n";
  FakeGnuplot gnuplot(root.path());
  const SmallRun run(prefix);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int unwritten = run.write();
  const std::string errors = ::testing::internal::GetCapturedStderr();
  const std::string console = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(unwritten, 0);
  EXPECT_EQ(console, "");
  EXPECT_EQ(gnuplot.processCount(), 0);
  size_t notices = 0;
  for (size_t at = errors.find("not started"); at != std::string::npos;
       at = errors.find("not started", at + 1))
    ++notices;
  EXPECT_EQ(notices, 10u) << errors;
  for (const char* name : FILE_NAMES) EXPECT_TRUE(fs::is_regular_file(prefix + name)) << name;
}

// A script that cannot be written is reported with its path and the system's reason, leaves
// no temporary behind, gets no gnuplot, and is counted; the others are still written.
TEST(WriteMapScripts, UnwritableScriptsAreReportedSkippedAndCounted) {
  TempDir root;
  const std::string dir = root.path() + "/out/";
  fs::create_directory(dir);
  // Renaming onto a directory fails; opening a directory for writing fails; writing to
  // /dev/full fails with a full disk when the data is flushed.
  fs::create_directory(dir + "rotation_phi_y.txt");
  fs::create_directory(dir + "coeff_determination.txt.partial");
  fs::create_symlink("/dev/full", dir + "strain_tensor_e_{zz}.txt.partial");
  FakeGnuplot gnuplot(dir);
  const SmallRun run(dir);

  ::testing::internal::CaptureStdout();
  CollectedDiagnostics diagnostics;
  const int unwritten = run.write(&diagnostics);
  const std::string console = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(unwritten, 3);
  EXPECT_EQ(console, successLines(7));
  // Each failure is one error naming the script's path, in the text and as the file at fault.
  const std::vector<CollectedDiagnostics::Message> messages = diagnostics.messages();
  ASSERT_EQ(messages.size(), 3u);
  const struct {
    const char* file;
    int error;
  } failures[] = {{"strain_tensor_e_{zz}.txt", ENOSPC},
                  {"rotation_phi_y.txt", EISDIR},
                  {"coeff_determination.txt", EISDIR}};
  for (size_t i = 0; i < 3; ++i) {
    const CollectedDiagnostics::Message& m = messages[i];
    EXPECT_EQ(m.severity, Severity::Error);
    EXPECT_EQ(m.file, dir + failures[i].file);
    EXPECT_EQ(m.text.rfind("cannot write map script '" + dir + failures[i].file + "': ", 0), 0u)
        << m.text;
    EXPECT_NE(m.text.find(std::strerror(failures[i].error)), std::string::npos) << m.text;
    EXPECT_EQ(m.row, -1);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "strain_tensor_e_{zz}.txt.partial")));
  EXPECT_FALSE(fs::exists(dir + "strain_tensor_e_{zz}.txt"));
  EXPECT_FALSE(fs::exists(dir + "rotation_phi_y.txt.partial"));

  ASSERT_EQ(gnuplot.processCount(), 7);
  const int started[] = {0, 1, 3, 4, 5, 6, 8};
  for (int n = 1; n <= 7; ++n) {
    const std::string name = FILE_NAMES[started[n - 1]];
    EXPECT_EQ(gnuplot.logFile("stdin", n), "load '" + dir + name + "'\n");
    EXPECT_TRUE(fs::is_regular_file(dir + name)) << name;
  }
}

TEST(WriteMapScripts, NoScriptAndNoGnuplotWhenTheDirectoryCannotHoldFiles) {
  TempDir root;
  writeWholeFile(root.path() + "/plain-file", "x");
  struct Case {
    std::string outputPrefix;
    int error;
  };
  const Case cases[] = {{root.path() + "/missing/", ENOENT},
                        {root.path() + "/plain-file/", ENOTDIR}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outputPrefix);
    FakeGnuplot gnuplot(root.path());
    const SmallRun run(c.outputPrefix);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int unwritten = run.write();
    const std::string errors = ::testing::internal::GetCapturedStderr();
    const std::string console = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(unwritten, 10);
    EXPECT_EQ(console, "");
    EXPECT_EQ(gnuplot.processCount(), 0);
    const std::vector<std::string> lines = splitLines(errors);
    ASSERT_EQ(lines.size(), 10u) << errors;
    for (int i = 0; i < 10; ++i) {
      EXPECT_NE(lines[i].find(c.outputPrefix + FILE_NAMES[i]), std::string::npos) << lines[i];
      EXPECT_NE(lines[i].find(std::strerror(c.error)), std::string::npos) << lines[i];
    }
  }
}

// Without gnuplot on the search path the interpreter reports it; the pipe still counts as
// open, the load line goes nowhere, and the run is neither stopped nor killed by SIGPIPE.
TEST(WriteMapScripts, RunFinishesWhenGnuplotIsMissing) {
  TempDir root;
  TempDir emptyBin;
  EXPECT_EXIT(
      {
        ScopedEnv path("PATH", emptyBin.path());
        const SmallRun run(root.path() + "/");
        ::testing::internal::CaptureStdout();
        const int unwritten = run.write();
        const std::string console = ::testing::internal::GetCapturedStdout();
        std::exit(unwritten == 0 && console == successLines(10) &&
                          fs::is_regular_file(root.path() + "/coeff_determination.txt")
                      ? 0
                      : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace hrstrain
