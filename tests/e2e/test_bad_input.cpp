// Bad input, run against the real binary: every case ends with a clear message that names what
// is at fault, the documented exit status, no crash or hang, and no output file that claims a
// result it does not hold.
#include <functional>

#include <gtest/gtest.h>

#include "e2e_support.h"

namespace hrstrain::e2e {
namespace {

// Starts each case from a valid 2 x 2 scan in its own temporary directory, damages one input, runs
// the program there with two threads and judges the exit status, the error text and the script
// files. A case is data: its function either damages files directly or changes the configuration
// in memory and writes it out again through rewrite(). The damage must come after the scan is
// written and before the program starts. Exit status 1 goes with no scripts, and status 2, where
// single patterns are unusable, goes with all of them.
const std::string HRSTRAIN = binaryPath("src/app/hrstrain");

// There is no value for a partial set: the test compares each script's existence with this
// setting, so a run that leaves just some of the scripts fails either way.
enum class Outputs { None, AllTen };

struct BadCase {
  const char* name;
  std::function<void(const fs::path&, SmallScan&)> make;  // changes the valid 2 x 2 scan
  int exitStatus;
  std::vector<std::string> errMustName;  // texts the message on standard error must contain
  Outputs outputs;
};

// Rewrites "config" after a change of the scan's configuration.
void rewrite(const fs::path& dir, const SmallScan& scan) {
  writeFile(dir / "config", formatConfig(scan.config));
}

void truncateFile(const fs::path& path) {
  // The whole content is in memory before the same path is overwritten. Integer division rounds
  // down, so 100 bytes become 33: the beginning stays and the rest is lost.
  const std::string whole = readFile(path);
  writeFile(path, whole.substr(0, whole.size() / 3));
}

cv::Mat rgb() {
  cv::Mat colour;
  cv::cvtColor(siliconPattern(), colour, cv::COLOR_GRAY2BGR);
  return colour;
}

// The names become part of the test names, so they must be unique and use letters, digits or
// underscores. Counts in the messages follow from the scan: a 480 x 480 reference has 230400
// pixels, and 4 ROIs at 4 points give 16 measurements.
const BadCase kCases[] = {
    {"ConfigMissing", [](const fs::path& d, SmallScan&) { fs::remove(d / "config"); }, 0, {},
     Outputs::None},
    {"EmptyConfig", [](const fs::path& d, SmallScan&) { writeFile(d / "config", ""); }, 1,
     {"referencePatternPath"}, Outputs::None},
    {"PcConventionZero",
     [](const fs::path& d, SmallScan& s) { s.config.pcConvention = 0; rewrite(d, s); }, 1,
     {"pcConvention is 0"}, Outputs::None},
    {"PcConventionFour",
     [](const fs::path& d, SmallScan& s) { s.config.pcConvention = 4; rewrite(d, s); }, 1,
     {"pcConvention is 4"}, Outputs::None},
    {"RoiCountZero",
     [](const fs::path& d, SmallScan& s) {
       s.config.roiCount = 0;
       rewrite(d, s);
     },
     1, {"roiCount is 0"}, Outputs::None},
    {"RoiCountNegative",
     [](const fs::path& d, SmallScan& s) { s.config.roiCount = -3; rewrite(d, s); }, 1,
     {"roiCount is -3"}, Outputs::None},
    {"RoiCountHuge",
     [](const fs::path& d, SmallScan& s) { s.config.roiCount = 2147483647; rewrite(d, s); }, 1,
     {"roiCount is 2147483647"}, Outputs::None},
    {"ScanRowsZero",
     [](const fs::path& d, SmallScan& s) { s.config.scanRows = 0; rewrite(d, s); }, 1,
     {"scanRows is 0"}, Outputs::None},
    {"PointCountOverflows",
     [](const fs::path& d, SmallScan& s) {
       // Each factor fits in a 32-bit int but the product, 4,900,000,000, does not; the expected
       // message names the two factors instead of a product.
       s.config.scanRows = 70000;
       s.config.scanColumns = 70000;
       rewrite(d, s);
     },
     1, {"70000 x 70000"}, Outputs::None},
    {"RoiPartlyOutsideReference",
     [](const fs::path& d, SmallScan& s) { s.config.roiCorners(2, 0) = 300; rewrite(d, s); }, 1,
     {"ROI 2", "x 300", "ref.tiff"}, Outputs::None},
    {"ReferenceMissing", [](const fs::path& d, SmallScan&) { fs::remove(d / "ref.tiff"); }, 1,
     {"ref.tiff"}, Outputs::None},
    {"ReferenceEmpty", [](const fs::path& d, SmallScan&) { writeFile(d / "ref.tiff", ""); }, 1,
     {"ref.tiff"}, Outputs::None},
    {"ReferenceTruncated", [](const fs::path& d, SmallScan&) { truncateFile(d / "ref.tiff"); },
     1, {"ref.tiff"}, Outputs::None},
    {"ReferenceNotAnImage",
     [](const fs::path& d, SmallScan&) { writeFile(d / "ref.tiff", "not an image\n"); }, 1,
     {"ref.tiff"}, Outputs::None},
    {"ReferenceRgb",
     [](const fs::path& d, SmallScan&) { cv::imwrite((d / "ref.tiff").string(), rgb()); }, 1,
     {"ref.tiff", "3 channels"}, Outputs::None},
    {"ReferenceTooSmallForTheRois",
     [](const fs::path& d, SmallScan&) {
       cv::imwrite((d / "ref.tiff").string(), siliconPattern()(cv::Rect(0, 0, 300, 300)).clone());
     },
     1, {"ROI 0", "ref.tiff", "300 x 300"}, Outputs::None},
    {"OutputDirectoryMissing",
     [](const fs::path& d, SmallScan& s) {
       s.config.outputPrefix = "no-such-dir/";
       rewrite(d, s);
     },
     1, {"no-such-dir/"}, Outputs::None},
    {"ReferenceBlack",
     [](const fs::path& d, SmallScan&) {
       // A black reference has no background anywhere (the divisor is 0): the flattened
       // patterns are 0, no ROI finds a correlation peak, and every point is NaN.
       cv::imwrite((d / "ref.tiff").string(), cv::Mat(480, 480, CV_8UC1, cv::Scalar(0)));
     },
     0, {"warning", "ref.tiff", "no background at 230400", "16 ROI measurement(s) found no"},
     Outputs::AllTen},
    {"PatternWithNaNPixels",
     [](const fs::path& d, SmallScan&) {
       cv::Mat image;
       // An 8-bit pixel cannot hold NaN, so the image becomes 32-bit float before the square of
       // 400 pixels is set.
       cv::imread((d / "p/s1_0.tiff").string(), cv::IMREAD_UNCHANGED).convertTo(image, CV_32F);
       image(cv::Rect(100, 100, 20, 20)).setTo(std::nanf(""));  // inside ROI 0
       cv::imwrite((d / "p/s1_0.tiff").string(), image);
     },
     0, {"row 1, column 0", "p/s1_0.tiff", "ROIs could not be measured"}, Outputs::AllTen},
    {"ConfigCaptionLineOfOneMegabyte",
     [](const fs::path& d, SmallScan& s) {
       // The first caption line becomes 1 MB long; every value stays on its line.
       const std::string text = formatConfig(s.config);
       // substr starts at the first line break, not after it, so 1048576 letters replace the
       // caption and the following lines keep their line numbers.
       writeFile(d / "config", std::string(1 << 20, 'x') + text.substr(text.find('\n')));
     },
     0, {}, Outputs::AllTen},
    {"ConfigBinaryGarbage",
     [](const fs::path& d, SmallScan&) {
       std::string garbage;
       // The values run from 1 to 251, so no NUL byte occurs: i = 0 gives 13 + 1 = 14 and i = 1
       // gives 151 + 1 = 152.
       for (int i = 0; i < 4096; ++i) garbage.push_back(static_cast<char>((i * 7919 + 13) % 251 + 1));
       for (char& c : garbage) if (c == '\n') c = '\x01';
       writeFile(d / "config", garbage);
     },
     1, {"referencePatternPath"}, Outputs::None},
    {"PatternMissing", [](const fs::path& d, SmallScan&) { fs::remove(d / "p/s1_0.tiff"); }, 2,
     {"p/s1_0.tiff", "1 of 4 scan point(s) failed"}, Outputs::AllTen},
    {"PatternEmpty", [](const fs::path& d, SmallScan&) { writeFile(d / "p/s0_1.tiff", ""); }, 2,
     {"p/s0_1.tiff"}, Outputs::AllTen},
    {"PatternTruncated", [](const fs::path& d, SmallScan&) { truncateFile(d / "p/s1_1.tiff"); },
     2, {"p/s1_1.tiff"}, Outputs::AllTen},
    {"PatternNotAnImage",
     [](const fs::path& d, SmallScan&) { writeFile(d / "p/s0_0.tiff", "GIF89a garbage"); }, 2,
     {"p/s0_0.tiff"}, Outputs::AllTen},
    {"PatternRgb",
     [](const fs::path& d, SmallScan&) { cv::imwrite((d / "p/s0_1.tiff").string(), rgb()); }, 2,
     {"p/s0_1.tiff", "3 channels"}, Outputs::AllTen},
    {"PatternWrongSize",
     [](const fs::path& d, SmallScan&) {
       // cv::Mat takes rows first, so this image is 480 wide and 500 high, which the message gives
       // as 480 x 500.
       cv::imwrite((d / "p/s1_1.tiff").string(), cv::Mat(500, 480, CV_8UC1, cv::Scalar(7)));
     },
     2, {"p/s1_1.tiff", "480 x 500"}, Outputs::AllTen},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BadCase; otherwise a failing case is printed as raw bytes.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadInput : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadInput, EndsWithAClearMessageAndTheRightStatus) {
  const BadCase& c = GetParam();
  TempDir dir;
  SmallScan scan = writeSmallScan(dir.path(), 2, 2);
  c.make(dir.path(), scan);
  const RunResult r = runProgram(HRSTRAIN, dir.path(), {{"OMP_NUM_THREADS", "2"}}, {}, 120);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.signal, 0) << "ended by a signal";
  EXPECT_EQ(r.exitStatus, c.exitStatus) << r.err;
  // UBSan by default reports and carries on, so the exit status alone would not show it. In a
  // build without sanitizers this check and the next pass trivially.
  EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;    // UBSan
  // The default exit status of AddressSanitizer is 1, the same as for a refused input, so the text
  // has to be searched as well.
  EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << r.err;
  for (const auto& text : c.errMustName)
    EXPECT_NE(r.err.find(text), std::string::npos) << "'" << text << "' not in:\n" << r.err;
  for (const auto& name : scriptNames())
    EXPECT_EQ(fs::exists(dir.path() / name), c.outputs == Outputs::AllTen) << name;
  if (c.exitStatus == 1) {
    EXPECT_EQ(r.out.find("Completed"), std::string::npos) << "a refused run must not scan";
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line:\n" << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BadInput, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hrstrain::e2e
