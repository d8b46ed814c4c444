/*
 * Reads and writes the positional configuration text, where a line's place alone says which field
 * it fills. readConfig opens the file and passes it to readConfigText, which first normalises line
 * ends, then walks the lines in a fixed sequence and finally converts units. formatConfig emits
 * the same sequence in file units, so its captions and values must stay in step with the reader's
 * skips and reads. validateConfig is a separate step: reading reports no bad values, so a caller
 * has to run it before relying on the result.
 */
#include "app/config.h"

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>

namespace hrstrain {
namespace {

// The three kinds of line read. Once the stream has failed, every read is a no-op and leaves
// its field unchanged, which is exactly the "first failing read ends all reading" rule.
void skipLine(std::istream& in) {
  // A last line without a line feed still counts as read; it is the read after it that fails.
  std::string discarded;
  std::getline(in, discarded);
}

// The whole line is kept, leading and trailing spaces included. When the input ends right after a
// line feed, this getline still empties the field before it fails; only later reads leave their
// fields alone.
void readText(std::istream& in, std::string& field) { std::getline(in, field); }

// The rest of the line after the number is dropped, so "70 degrees" gives 70. Extraction skips
// white space including line feeds, so a blank line where a number belongs takes the value from a
// later line and shifts everything after it.
template <typename T>
void readNumber(std::istream& in, T& field) {
  in >> field;
  skipLine(in);
}

// A carriage return directly before a line feed belongs to the line end.
std::string withoutCarriageReturns(std::istream& in) {
  // Stream-buffer iterators copy every character; formatted extraction would drop the white space
  // and line ends that the positions depend on.
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string text;
  text.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    // Only the carriage return touching the line feed goes: "a\r\r\n" becomes "a\r\n", and a lone
    // one inside a line stays in the text.
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text.push_back(raw[i]);
  }
  return text;
}

}  // namespace

void readConfigText(std::istream& text, RunConfig& c, RoiCorners& corners) {
  std::istringstream in(withoutCarriageReturns(text));

  // Three heading lines and the first caption. From here on each caption costs one skipLine, and a
  // missing or extra one would move all later fields.
  for (int i = 0; i < 4; ++i) skipLine(in);     // lines 1-4
  readText(in, c.referencePatternPath);          // 5
  skipLine(in);
  readText(in, c.patternDirectory);              // 7
  skipLine(in);
  readText(in, c.outputDirectory);               // 9
  skipLine(in);
  readText(in, c.patternPrefix);                 // 11
  readText(in, c.indexSeparator);                // 12
  readText(in, c.patternExtension);              // 13
  skipLine(in);
  readNumber(in, c.sampleTilt);                  // 15
  skipLine(in);
  readNumber(in, c.patternWidth);                // 17
  skipLine(in);
  readNumber(in, c.patternHeight);               // 19
  skipLine(in);
  readNumber(in, c.pixelSize);                   // 21
  skipLine(in);
  readNumber(in, c.pcX);                         // 23
  readNumber(in, c.pcY);                         // 24
  readNumber(in, c.pcZ);                         // 25
  skipLine(in);

  // Line 27: the ROI table is rebuilt right after the count is read, before the rest of the
  // line is discarded, whether or not the read succeeded.
  in >> c.roiCount;
  // Sized before any corner is read, so a huge count never reaches the allocation: 5 gives 5 rows,
  // -2 gives none and 5000 gives none.
  const int32_t rows = c.roiCount > MAX_ROI_COUNT ? 0 : std::max<int32_t>(0, c.roiCount);
  corners = RoiCorners::Zero(rows, 2);
  skipLine(in);
  skipLine(in);                                  // 28

  // Lines 29 .. 28 + N. Once reading has ended nothing more can change, so stop early rather
  // than walk a huge count of no-op reads.
  for (int32_t i = 0; i < c.roiCount && in; ++i) {
    // Start from the stored zeros because a read on an already failed stream leaves its target
    // untouched; if x fails, y would otherwise be indeterminate. The row test covers a count above
    // the maximum, for which the table has no rows.
    int32_t x = corners.rows() > i ? corners(i, 0) : 0;
    int32_t y = corners.rows() > i ? corners(i, 1) : 0;
    in >> x >> y;
    // With an oversized count the corner lines are still consumed but not stored, so the fields
    // after the table are read from their proper lines.
    if (i < corners.rows()) {
      corners(i, 0) = x;
      corners(i, 1) = y;
    }
    skipLine(in);
  }

  skipLine(in);
  readNumber(in, c.scanColumns);
  skipLine(in);
  readNumber(in, c.scanRows);
  skipLine(in);
  readNumber(in, c.stepSize);
  skipLine(in);
  readNumber(in, c.phi1);
  readNumber(in, c.Phi);
  readNumber(in, c.phi2);
  skipLine(in);
  readText(in, c.crystalSystem);
  skipLine(in);
  readNumber(in, c.c11);
  readNumber(in, c.c12);
  readNumber(in, c.c44);
  skipLine(in);
  in >> c.pcConvention;                          // the last read: nothing after it is read

  // Unit conversions, applied whatever the reads gave (defaults included).
  c.c11 = static_cast<float>(static_cast<double>(c.c11) * 1e9);
  c.c12 = static_cast<float>(static_cast<double>(c.c12) * 1e9);
  c.c44 = static_cast<float>(static_cast<double>(c.c44) * 1e9);
  // Degrees to radians in place, so 90 becomes about 1.5708. A field that was never reached is
  // scaled too, which is why the defaults must be in file units.
  const double pi = 3.141592653589793;
  c.phi1 = pi * c.phi1 / 180;
  c.Phi = pi * c.Phi / 180;
  c.phi2 = pi * c.phi2 / 180;
}

// True means only that the file could be opened; short or malformed content is not reported here.
bool readConfig(RunConfig& config, RoiCorners& corners) {
  std::ifstream file("config");
  if (!file.is_open()) return false;
  readConfigText(file, config, corners);
  return true;
}

namespace {
// Seventeen significant digits identify every finite double uniquely, so 0.1 is written as
// 0.10000000000000001.
std::string exact(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  return buffer;
}
// Nine digits are enough for a float: 0.1f is written as 0.100000001.
std::string exact(float value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.9g", static_cast<double>(value));
  return buffer;
}
}  // namespace

std::string formatConfig(const RunConfig& c, const RoiCorners& corners) {
  std::ostringstream out;
  out << "hrstrain configuration\n"
      << "Positional file: every value stays on its own line; caption lines are ignored.\n"
      << "\n"
      << "Reference pattern file:\n"
      << c.referencePatternPath << "\n"
      << "Pattern directory (prefix of every scan pattern file name):\n"
      << c.patternDirectory << "\n"
      << "Output prefix (a directory must end in /):\n"
      << c.outputDirectory << "\n"
      << "Pattern file prefix, index separator, extension:\n"
      << c.patternPrefix << "\n"
      << c.indexSeparator << "\n"
      << c.patternExtension << "\n"
      << "Sample tilt (degrees):\n"
      << c.sampleTilt << "\n"
      << "Pattern width (pixels):\n"
      << c.patternWidth << "\n"
      << "Pattern height (pixels):\n"
      << c.patternHeight << "\n"
      << "Detector pixel size:\n"
      << exact(c.pixelSize) << "\n"
      << "Pattern centre x, y, z (fractions):\n"
      << exact(c.pcX) << "\n"
      << exact(c.pcY) << "\n"
      << exact(c.pcZ) << "\n"
      << "Number of ROIs:\n"
      << c.roiCount << "\n"
      << "ROI top-left corners (x = column, y = row):\n";
  // The lines come from corners while the count above them comes from roiCount. The two must
  // agree, because the reader takes exactly roiCount lines before the next caption.
  for (Eigen::Index i = 0; i < corners.rows(); ++i)
    out << corners(i, 0) << " " << corners(i, 1) << "\n";
  out << "Scan columns:\n"
      << c.scanColumns << "\n"
      << "Scan rows:\n"
      << c.scanRows << "\n"
      << "Step size (nm):\n"
      << c.stepSize << "\n"
      << "Euler angles phi1, Phi, phi2 (degrees):\n"
      << exact(c.phi1) << "\n"
      << exact(c.Phi) << "\n"
      << exact(c.phi2) << "\n"
      << "Crystal system:\n"
      << c.crystalSystem << "\n"
      << "Stiffness c11, c12, c44 (GPa):\n"
      << exact(c.c11) << "\n"
      << exact(c.c12) << "\n"
      << exact(c.c44) << "\n"
      << "Pattern-centre convention (1, 2 or 3):\n"
      << c.pcConvention << "\n";
  return out.str();
}

// Checks run in order and stop at the first failure, so message describes one problem even when
// several exist. message may be null and is left unchanged on success.
bool validateConfig(const RunConfig& c, std::string* message) {
  auto refuse = [&](const std::string& text) {
    if (message) *message = "config: " + text;
    return false;
  };
  if (c.pcConvention < 1 || c.pcConvention > 3)
    return refuse("pcConvention is " + std::to_string(c.pcConvention) +
                  "; it must be 1, 2 or 3");
  if (c.roiCount < 1)
    return refuse("roiCount is " + std::to_string(c.roiCount) + "; at least 1 ROI is needed");
  if (c.roiCount > MAX_ROI_COUNT)
    return refuse("roiCount is " + std::to_string(c.roiCount) + "; at most " +
                  std::to_string(MAX_ROI_COUNT) + " ROIs are supported");
  if (c.scanRows < 1)
    return refuse("scanRows is " + std::to_string(c.scanRows) + "; at least 1 row is needed");
  if (c.scanColumns < 1)
    return refuse("scanColumns is " + std::to_string(c.scanColumns) +
                  "; at least 1 column is needed");
  // Widened before multiplying: 50000 x 50000 is 2500000000, which does not fit 32 bits. The
  // checks above have already ruled out zero and negative factors, so two negatives cannot pass as
  // a positive product.
  const int64_t points = static_cast<int64_t>(c.scanRows) * c.scanColumns;
  if (points > INT32_MAX)
    return refuse("scanRows x scanColumns is " + std::to_string(c.scanRows) + " x " +
                  std::to_string(c.scanColumns) + " = " + std::to_string(points) +
                  " points, more than the 2147483647 a scan can hold");
  if (c.referencePatternPath.empty())
    return refuse("referencePatternPath (line 5) is empty; it must name the reference pattern");
  return true;
}

}  // namespace hrstrain
