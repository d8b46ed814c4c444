/*
 * Reads a positional text into a ConfigFile, writes one back, checks it and converts it to
 * RunValues. A value is known by its line alone, so the sequence of reads in readConfigText and
 * the sequence of writes in formatConfig must match line for line. The reader reports no errors:
 * the stream's fail state silently turns the remaining reads into no-ops. Judging the result is
 * left to validateConfig, which belongs before toRunValues, since the conversion checks nothing.
 */
#include "config/config_file.h"

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <iterator>
#include <sstream>

namespace hrstrain {
namespace {

// The three kinds of line read. Once the stream has failed, every read is a no-op and leaves
// its field unchanged, which is exactly the "first failing read ends all reading" rule.
void skipLine(std::istream& in) {
  std::string discarded;
  std::getline(in, discarded);
}

void readText(std::istream& in, std::string& field) { std::getline(in, field); }

// Text after the number is dropped, so "70 degrees" reads as 70, and "70.5" in an integer field
// also reads as 70. Leading white space is skipped across line ends, so a blank line in place of a
// number makes the read move on to the next line.
template <typename T>
void readNumber(std::istream& in, T& field) {
  in >> field;
  // The extraction stops before the line end; without this call the next skipLine would consume
  // just that remainder and every later value would be looked for one line too early.
  skipLine(in);
}

// A carriage return directly before a line feed belongs to the line end.
std::string withoutCarriageReturns(std::istream& in) {
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string text;
  text.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    // std::getline splits at the line feed alone, so a carriage return left here would become the
    // last character of a path or prefix. One that stands elsewhere in the text is kept.
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text.push_back(raw[i]);
  }
  return text;
}

// 17 significant digits identify a double uniquely, and 9 do so for a float, so parsing the text
// gives back the same bits for finite values. The float 0.1 prints as 0.100000001.
std::string exact(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  return buffer;
}
std::string exact(float value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.9g", static_cast<double>(value));
  return buffer;
}

}  // namespace

ConfigFile readConfigText(std::istream& text) {
  ConfigFile c;
  std::istringstream in(withoutCarriageReturns(text));

  for (int i = 0; i < 4; ++i) skipLine(in);     // lines 1-4
  readText(in, c.referencePatternPath);          // 5
  skipLine(in);
  readText(in, c.patternDirectory);              // 7
  skipLine(in);
  readText(in, c.outputPrefix);                  // 9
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
  const int32_t rows = c.roiCount > MAX_ROI_COUNT ? 0 : std::max<int32_t>(0, c.roiCount);
  c.roiCorners = RoiCorners::Zero(rows, 2);
  skipLine(in);
  skipLine(in);                                  // 28

  // Lines 29 .. 28 + N. Once reading has ended nothing more can change, so stop early rather
  // than walk a huge count of no-op reads.
  RoiCorners& corners = c.roiCorners;
  for (int32_t i = 0; i < c.roiCount && in; ++i) {
    // The starting values matter because a failed extraction can leave its variable untouched. A
    // line "10 abc" stores (10, 0) and ends the reading.
    int32_t x = corners.rows() > i ? corners(i, 0) : 0;
    int32_t y = corners.rows() > i ? corners(i, 1) : 0;
    in >> x >> y;
    // With a count above MAX_ROI_COUNT the table has no rows, but the lines are still consumed:
    // after a count of 5000 and 5000 corner lines, scanColumns is still found in its place.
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
  readNumber(in, c.phi1Degrees);
  readNumber(in, c.PhiDegrees);
  readNumber(in, c.phi2Degrees);
  skipLine(in);
  readText(in, c.crystalSystem);
  skipLine(in);
  readNumber(in, c.c11Gpa);
  readNumber(in, c.c12Gpa);
  readNumber(in, c.c44Gpa);
  skipLine(in);
  in >> c.pcConvention;                          // the last read: nothing after it is read
  return c;
}

std::string formatConfig(const ConfigFile& c) {
  std::ostringstream out;
  out << "hrstrain configuration\n"
      << "Positional file: every value stays on its own line; caption lines are ignored.\n"
      << "\n"
      << "Reference pattern file:\n"
      << c.referencePatternPath << "\n"
      << "Pattern directory (prefix of every scan pattern file name):\n"
      << c.patternDirectory << "\n"
      << "Output prefix (a directory must end in /):\n"
      << c.outputPrefix << "\n"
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
  // The rows come from the table while the count above comes from roiCount; the text reads back
  // correctly only when the two agree.
  for (Eigen::Index i = 0; i < c.roiCorners.rows(); ++i)
    out << c.roiCorners(i, 0) << " " << c.roiCorners(i, 1) << "\n";
  out << "Scan columns:\n"
      << c.scanColumns << "\n"
      << "Scan rows:\n"
      << c.scanRows << "\n"
      << "Step size (nm):\n"
      << c.stepSize << "\n"
      << "Euler angles phi1, Phi, phi2 (degrees):\n"
      << exact(c.phi1Degrees) << "\n"
      << exact(c.PhiDegrees) << "\n"
      << exact(c.phi2Degrees) << "\n"
      << "Crystal system:\n"
      << c.crystalSystem << "\n"
      << "Stiffness c11, c12, c44 (GPa):\n"
      << exact(c.c11Gpa) << "\n"
      << exact(c.c12Gpa) << "\n"
      << exact(c.c44Gpa) << "\n"
      << "Pattern-centre convention (1, 2 or 3):\n"
      << c.pcConvention << "\n";
  return out.str();
}

bool validateConfig(const ConfigFile& c, std::string* message) {
  // The first failed check ends validation, so a message names a single problem. message may be
  // null, and it is left untouched when the configuration passes.
  auto refuse = [&](const std::string& text) {
    if (message) *message = "config: " + text;
    return false;
  };
  if (c.pcConvention < 1 || c.pcConvention > 3)
    return refuse("pcConvention is " + std::to_string(c.pcConvention) +
                  "; it must be 1, 2 or 3");
  if (c.roiCount < 1)
    return refuse("roiCount is " + std::to_string(c.roiCount) + "; at least 1 ROI is needed");
  // Between 1 and this limit, readConfigText builds exactly roiCount rows; above it the table is
  // empty, so such a count must not reach the later stages.
  if (c.roiCount > MAX_ROI_COUNT)
    return refuse("roiCount is " + std::to_string(c.roiCount) + "; at most " +
                  std::to_string(MAX_ROI_COUNT) + " ROIs are supported");
  if (c.scanRows < 1)
    return refuse("scanRows is " + std::to_string(c.scanRows) + "; at least 1 row is needed");
  if (c.scanColumns < 1)
    return refuse("scanColumns is " + std::to_string(c.scanColumns) +
                  "; at least 1 column is needed");
  // Widening before the multiplication keeps the product exact: 50000 x 50000 is 2500000000, which
  // would overflow 32 bits before it could be compared.
  const int64_t points = static_cast<int64_t>(c.scanRows) * c.scanColumns;
  if (points > INT32_MAX)
    return refuse("scanRows x scanColumns is " + std::to_string(c.scanRows) + " x " +
                  std::to_string(c.scanColumns) + " = " + std::to_string(points) +
                  " points, more than the 2147483647 a scan can hold");
  if (c.referencePatternPath.empty())
    return refuse("referencePatternPath (line 5) is empty; it must name the reference pattern");
  return true;
}

RunValues toRunValues(const ConfigFile& c) {
  RunValues v;
  v.referencePatternPath = c.referencePatternPath;
  v.patternDirectory = c.patternDirectory;
  v.outputPrefix = c.outputPrefix;
  v.patternPrefix = c.patternPrefix;
  v.indexSeparator = c.indexSeparator;
  v.patternExtension = c.patternExtension;
  // The tilt stays in degrees, unlike the Euler angles below; the widening from integer to double
  // is exact.
  v.sampleTilt = c.sampleTilt;
  v.patternWidth = c.patternWidth;
  v.patternHeight = c.patternHeight;
  v.pixelSize = c.pixelSize;
  v.pcX = c.pcX;
  v.pcY = c.pcY;
  v.pcZ = c.pcZ;
  // roiCount itself is not carried over, because RunValues::roiCount() returns the number of rows
  // in this table.
  v.roiCorners = c.roiCorners;
  v.scanColumns = c.scanColumns;
  v.scanRows = c.scanRows;
  v.stepSize = c.stepSize;
  v.crystalSystem = c.crystalSystem;
  // The centre fractions are copied unconverted, so pcX, pcY and pcZ have a meaning only together
  // with this number.
  v.pcConvention = c.pcConvention;

  // GPa -> Pa through double, then back to the single precision the constants are kept in.
  v.c11 = static_cast<float>(static_cast<double>(c.c11Gpa) * 1e9);
  v.c12 = static_cast<float>(static_cast<double>(c.c12Gpa) * 1e9);
  v.c44 = static_cast<float>(static_cast<double>(c.c44Gpa) * 1e9);
  // Degrees -> radians: multiply by pi first, divide by 180 second (the order fixes the last
  // bit of the result).
  const double pi = 3.141592653589793;
  v.phi1 = pi * c.phi1Degrees / 180;
  v.Phi = pi * c.PhiDegrees / 180;
  v.phi2 = pi * c.phi2Degrees / 180;
  return v;
}

}  // namespace hrstrain
