// Reading the positional "config" file: line positions, the failure rules of formatted stream
// input, line ends, and the one conversion of the file's values into run values.
#include <cfloat>
#include <climits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_file.h"

namespace hrstrain {
namespace {

constexpr double PI = 3.141592653589793;

// A config file with 3 ROIs, built line by line so a test can replace any single line.
std::vector<std::string> baseLines() {
  return {
      "caption 1", "caption 2", "caption 3", "caption 4",
      "ref.png",                 // 5
      "pattern dir caption",
      "patterns/",               // 7
      "output caption",
      "out/",                    // 9
      "naming caption",
      "scan_",                   // 11
      "-",                       // 12
      ".png",                    // 13
      "tilt caption",
      "68",                      // 15
      "width caption",
      "640",                     // 17
      "height caption",
      "480",                     // 19
      "pixel caption",
      "5.5e-05",                 // 21
      "pc caption",
      "0.51",                    // 23
      "0.42",                    // 24
      "0.63",                    // 25
      "roi count caption",
      "3",                       // 27
      "roi caption",
      "10 20",                   // 29
      "30 40",                   // 30
      "1000 200",                // 31
      "columns caption",
      "7",                       // 33
      "rows caption",
      "5",                       // 35
      "step caption",
      "25",                      // 37
      "euler caption",
      "90",                      // 39
      "45",                      // 40
      "30",                      // 41
      "crystal caption",
      "cubic",                   // 43
      "stiffness caption",
      "165.64",                  // 45
      "63.94",                   // 46
      "51",                      // 47
      "convention caption",
      "2",                       // 49
  };
}

std::string join(const std::vector<std::string>& lines, const std::string& end = "\n") {
  std::string text;
  for (const auto& line : lines) text += line + end;
  return text;
}

// The file's values, their ROI table, and the run values converted from them.
struct Read {
  ConfigFile config;
  RoiCorners corners;
  RunValues values;
};

Read readText(const std::string& text) {
  Read r;
  std::istringstream in(text);
  r.config = readConfigText(in);
  r.corners = r.config.roiCorners;
  r.values = toRunValues(r.config);
  return r;
}

TEST(ReadConfig, CompleteFileFillsEveryFieldAndConvertsUnits) {
  const Read r = readText(join(baseLines()));
  const ConfigFile& c = r.config;
  const RunValues& v = r.values;
  EXPECT_EQ(c.referencePatternPath, "ref.png");
  EXPECT_EQ(c.patternDirectory, "patterns/");
  EXPECT_EQ(c.outputPrefix, "out/");
  EXPECT_EQ(c.patternPrefix, "scan_");
  EXPECT_EQ(c.indexSeparator, "-");
  EXPECT_EQ(c.patternExtension, ".png");
  EXPECT_EQ(c.sampleTilt, 68);
  EXPECT_EQ(c.patternWidth, 640);
  EXPECT_EQ(c.patternHeight, 480);
  EXPECT_EQ(c.pixelSize, 5.5e-05f);
  EXPECT_EQ(c.pcX, 0.51);
  EXPECT_EQ(c.pcY, 0.42);
  EXPECT_EQ(c.pcZ, 0.63);
  ASSERT_EQ(c.roiCount, 3);
  ASSERT_EQ(r.corners.rows(), 3);
  EXPECT_EQ(r.corners(0, 0), 10);
  EXPECT_EQ(r.corners(0, 1), 20);
  EXPECT_EQ(r.corners(1, 0), 30);
  EXPECT_EQ(r.corners(1, 1), 40);
  EXPECT_EQ(r.corners(2, 0), 1000);  // x is the column ...
  EXPECT_EQ(r.corners(2, 1), 200);   // ... and y the row
  EXPECT_EQ(c.scanColumns, 7);       // line 30 + N
  EXPECT_EQ(c.scanRows, 5);
  EXPECT_EQ(c.stepSize, 25);
  EXPECT_EQ(c.phi1Degrees, 90);       // the file's units ...
  EXPECT_EQ(c.c11Gpa, 165.64f);
  EXPECT_EQ(v.phi1, PI * 90 / 180);  // ... converted: multiply first, divide second
  EXPECT_EQ(v.Phi, PI * 45 / 180);
  EXPECT_EQ(v.phi2, PI * 30 / 180);
  EXPECT_EQ(c.crystalSystem, "cubic");
  EXPECT_EQ(v.c11, static_cast<float>(static_cast<double>(165.64f) * 1e9));
  EXPECT_EQ(v.c11, 1.6564e11f);
  EXPECT_EQ(v.c12, static_cast<float>(static_cast<double>(63.94f) * 1e9));
  EXPECT_EQ(v.c44, 5.1e10f);
  EXPECT_EQ(c.pcConvention, 2);
  // Everything else reaches the run values unchanged.
  EXPECT_EQ(v.outputPrefix, "out/");
  EXPECT_EQ(v.pcY, 0.42);
  EXPECT_EQ(v.roiCorners, r.corners);
  EXPECT_EQ(v.roiCount(), 3);
  EXPECT_EQ(v.scanColumns, 7);
  EXPECT_EQ(v.pcConvention, 2);
}

TEST(ReadConfig, EmptyFileGivesConvertedDefaultsAndTwelveZeroRois) {
  const Read r = readText("");
  const ConfigFile defaults;
  EXPECT_EQ(r.config.referencePatternPath, "");  // a text read exactly at end of file
  EXPECT_EQ(r.config.indexSeparator, "_");       // reading had ended: default kept
  EXPECT_EQ(r.config.patternExtension, ".tiff");
  EXPECT_EQ(r.config.roiCount, 12);
  ASSERT_EQ(r.corners.rows(), 12);
  EXPECT_TRUE((r.corners.array() == 0).all());
  EXPECT_EQ(r.config.scanColumns, 50);
  EXPECT_EQ(r.config.pcConvention, 1);
  // Defaults are converted too.
  EXPECT_EQ(r.values.phi1, PI * defaults.phi1Degrees / 180);
  EXPECT_EQ(r.values.c11, static_cast<float>(static_cast<double>(defaults.c11Gpa) * 1e9));
}

// One line of the 3-ROI file replaced (1-based line number), and what must come out.
struct LineCase {
  const char* name;
  int line;
  const char* text;
  void (*check)(const Read&);
};

class ReadConfigLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ReadConfigLine, FollowsStreamInputRules) {
  std::vector<std::string> lines = baseLines();
  lines[GetParam().line - 1] = GetParam().text;
  GetParam().check(readText(join(lines)));
}

const LineCase kLineCases[] = {
    {"WordAfterNumberIsIgnored", 15, "70 abc",
     [](const Read& r) {
       EXPECT_EQ(r.config.sampleTilt, 70);
       EXPECT_EQ(r.config.patternWidth, 640);
     }},
    {"TrailingBlanksOfTextKept", 9, "out dir/  ",
     [](const Read& r) { EXPECT_EQ(r.config.outputPrefix, "out dir/  "); }},
    {"BadNumberSetsZeroAndEndsReading", 17, "wide",
     [](const Read& r) {
       EXPECT_EQ(r.config.sampleTilt, 68);
       EXPECT_EQ(r.config.patternWidth, 0);
       EXPECT_EQ(r.config.patternHeight, 10);  // default: reading has ended
       EXPECT_EQ(r.config.roiCount, 12);
       EXPECT_EQ(r.corners.rows(), 12);        // the rebuild still happens
       EXPECT_EQ(r.config.pcConvention, 1);
       EXPECT_EQ(r.values.phi1, PI * 333.1249 / 180);
     }},
    {"IntegerOverflowGivesMaxAndEndsReading", 19, "99999999999",
     [](const Read& r) {
       EXPECT_EQ(r.config.patternHeight, INT32_MAX);
       EXPECT_EQ(r.config.pixelSize, 2.34e-5f);
     }},
    {"NegativeIntegerOverflowGivesMin", 19, "-99999999999",
     [](const Read& r) { EXPECT_EQ(r.config.patternHeight, INT32_MIN); }},
    {"FloatOverflowGivesLargestFloatAndEndsReading", 21, "1e60",
     [](const Read& r) {
       EXPECT_EQ(r.config.pixelSize, FLT_MAX);
       EXPECT_EQ(r.config.pcX, 0.493);
     }},
    {"DoubleOverflowGivesLargestDouble", 24, "-1e999",
     [](const Read& r) {
       EXPECT_EQ(r.config.pcY, -DBL_MAX);
       EXPECT_EQ(r.config.pcZ, 0.728);
     }},
    {"ZeroRoiCountLeavesEmptyTable", 27, "0",
     [](const Read& r) {
       EXPECT_EQ(r.config.roiCount, 0);
       EXPECT_EQ(r.corners.rows(), 0);
       // The three former ROI lines are now read as skip / number lines.
       EXPECT_EQ(r.config.scanColumns, 30);  // "30 40" on line 30 + 0
     }},
    {"NegativeRoiCountLeavesEmptyTable", 27, "-3",
     [](const Read& r) {
       EXPECT_EQ(r.config.roiCount, -3);
       EXPECT_EQ(r.corners.rows(), 0);
     }},
    {"HugeRoiCountAllocatesNothing", 27, "2147483647",
     [](const Read& r) {
       EXPECT_EQ(r.config.roiCount, INT32_MAX);
       EXPECT_EQ(r.corners.rows(), 0);
     }},
    {"CrystalSystemMayBeAnything", 43, "hexagonal, really",
     [](const Read& r) {
       EXPECT_EQ(r.config.crystalSystem, "hexagonal, really");
       EXPECT_EQ(r.config.c11Gpa, 165.64f);  // the text line did not stop the reading
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReadConfigLine, ::testing::ValuesIn(kLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReadConfig, BlankLineWhereNumberExpectedShiftsTheRest) {
  std::vector<std::string> lines = baseLines();
  lines[14] = "";  // line 15: sampleTilt reads on into line 16 ("width caption")
  const Read r = readText(join(lines));
  EXPECT_EQ(r.config.sampleTilt, 0);  // "width caption" is not a number
  EXPECT_EQ(r.config.patternWidth, 13);

  lines = baseLines();
  lines.insert(lines.begin() + 14, "");  // an extra blank line before the tilt value
  const Read shifted = readText(join(lines));
  EXPECT_EQ(shifted.config.sampleTilt, 68);     // the number read skips the blank line, so the
  EXPECT_EQ(shifted.config.patternWidth, 640);  // reader moves on by one line with the file
  EXPECT_EQ(shifted.config.pcConvention, 2);
}

TEST(ReadConfig, CrLfLineEndsReadLikeLf) {
  const Read lf = readText(join(baseLines()));
  const Read crlf = readText(join(baseLines(), "\r\n"));
  EXPECT_EQ(crlf.config.referencePatternPath, "ref.png");
  EXPECT_EQ(crlf.config.outputPrefix, lf.config.outputPrefix);
  EXPECT_EQ(crlf.config.patternExtension, ".png");
  EXPECT_EQ(crlf.config.crystalSystem, "cubic");
  EXPECT_EQ(crlf.corners, lf.corners);
  EXPECT_EQ(crlf.config.c44Gpa, lf.config.c44Gpa);
  EXPECT_EQ(crlf.config.pcConvention, 2);
}

TEST(ReadConfig, FileCutShortKeepsDefaultsAfterTheCut) {
  std::vector<std::string> lines = baseLines();
  lines.resize(30);  // ends after the second ROI line
  const Read r = readText(join(lines));
  EXPECT_EQ(r.config.roiCount, 3);
  ASSERT_EQ(r.corners.rows(), 3);
  EXPECT_EQ(r.corners(1, 0), 30);
  EXPECT_EQ(r.corners(2, 0), 0);  // never read
  EXPECT_EQ(r.corners(2, 1), 0);
  EXPECT_EQ(r.config.scanColumns, 50);
  EXPECT_EQ(r.config.crystalSystem, "cubic");

  // Cut inside the text block: the text read right at the end of the file gives empty, the
  // later ones keep their defaults.
  lines = baseLines();
  lines.resize(10);
  const Read text = readText(join(lines));
  EXPECT_EQ(text.config.outputPrefix, "out/");
  EXPECT_EQ(text.config.patternPrefix, "");
  EXPECT_EQ(text.config.indexSeparator, "_");

  // A number line followed only by blanks before the end keeps its field.
  lines = baseLines();
  lines.resize(16);
  const Read blank = readText(join(lines) + "   \n  ");
  EXPECT_EQ(blank.config.patternWidth, 13);
}

TEST(ReadConfig, LastNumberNeedsNoLineEnd) {
  std::string text = join(baseLines());
  text.pop_back();  // "2" without "\n" at the very end
  EXPECT_EQ(readText(text).config.pcConvention, 2);
}

TEST(ReadConfig, FormatConfigReadsBack) {
  ConfigFile c;
  c.referencePatternPath = "data/ref 1.tiff";
  c.outputPrefix = "it's out/";
  c.pixelSize = 7.3e-5f;
  c.pcX = 0.123456789012345;
  c.roiCount = 2;
  c.scanColumns = 4;
  c.c12Gpa = 63.94f;
  c.phi1Degrees = 12.345678901234567;
  RoiCorners corners(2, 2);
  corners << 5, 6, 300, 7;
  c.roiCorners = corners;
  const Read r = readText(formatConfig(c));
  EXPECT_EQ(r.config.referencePatternPath, c.referencePatternPath);
  EXPECT_EQ(r.config.outputPrefix, c.outputPrefix);
  EXPECT_EQ(r.config.pixelSize, c.pixelSize);
  EXPECT_EQ(r.config.pcX, c.pcX);
  EXPECT_EQ(r.corners, corners);
  EXPECT_EQ(r.config.scanColumns, 4);
  EXPECT_EQ(r.config.c12Gpa, c.c12Gpa);
  EXPECT_EQ(r.config.phi1Degrees, c.phi1Degrees);
  EXPECT_EQ(r.values.c12, static_cast<float>(static_cast<double>(63.94f) * 1e9));
  EXPECT_EQ(r.values.phi1, PI * c.phi1Degrees / 180);
  EXPECT_EQ(r.config.pcConvention, 1);
}

TEST(ValidateConfig, RefusesWhatTheStagesCannotRun) {
  struct Case {
    void (*change)(ConfigFile&);
    const char* mustName;
  };
  const Case cases[] = {
      {[](ConfigFile& c) { c.pcConvention = 0; }, "pcConvention is 0"},
      {[](ConfigFile& c) { c.pcConvention = 4; }, "pcConvention is 4"},
      {[](ConfigFile& c) { c.roiCount = 0; }, "roiCount is 0"},
      {[](ConfigFile& c) { c.roiCount = -3; }, "roiCount is -3"},
      {[](ConfigFile& c) { c.roiCount = INT32_MAX; }, "roiCount is 2147483647"},
      {[](ConfigFile& c) { c.scanRows = 0; }, "scanRows is 0"},
      {[](ConfigFile& c) { c.scanColumns = -1; }, "scanColumns is -1"},
      {[](ConfigFile& c) { c.scanRows = c.scanColumns = 65536; }, "65536 x 65536"},
      {[](ConfigFile& c) { c.referencePatternPath.clear(); }, "referencePatternPath"},
  };
  for (const Case& k : cases) {
    ConfigFile c;
    c.referencePatternPath = "ref.tiff";
    std::string message;
    ASSERT_TRUE(validateConfig(c, &message)) << message;
    k.change(c);
    EXPECT_FALSE(validateConfig(c, &message)) << k.mustName;
    EXPECT_NE(message.find(k.mustName), std::string::npos) << message;
  }
  ConfigFile ok;
  ok.referencePatternPath = "ref.tiff";
  ok.scanRows = 46340;  // 46340^2 still fits 32 bits
  ok.scanColumns = 46340;
  ok.pixelSize = 0;     // degenerate numbers run as they are
  EXPECT_TRUE(validateConfig(ok, nullptr));
}

}  // namespace
}  // namespace hrstrain
