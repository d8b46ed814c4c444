#pragma once
// The positional configuration file "config": its values as the file states them, the text
// reader and writer, the checks, and the one step that turns the file's values into run values.

#include <cstdint>
#include <istream>
#include <string>

#include "common/run_config.h"

namespace hrstrain {

// Largest roiCount a run accepts. Each ROI holds a 528 KB reference spectrum and two rows of the
// least-squares system; 4096 ROIs already need 2.2 GB for the spectra alone, far beyond any
// useful layout (a 1200 x 1200 pattern holds about 20 ROIs that do not overlap), while a
// mistyped count near 2^31 would otherwise try to allocate terabytes.
constexpr int32_t MAX_ROI_COUNT = 4096;

// The values of a "config" file in the file's own units (degrees, GPa), each with the value it
// holds when the file does not reach its line. The types are those the reader parses with:
// pixelSize and the stiffness constants are single precision on purpose.
//
// The defaults are what the reader leaves in a field it never reaches. Note that the stiffness
// defaults are the Pa values of silicon-like constants standing in a GPa field: a file cut
// short before line 42 + N therefore gives stiffness constants 1e9 times too large. That is the
// long-standing behaviour of the reader and is kept (a run with such a file is refused by no
// check, and its e_zz follows from the ratio of the constants, which the factor does not change).
struct ConfigFile {
  std::string referencePatternPath;       // line 5: reference pattern image file, used as given
  std::string patternDirectory;           // line 7: first piece of every scan pattern file name
  std::string outputPrefix;               // line 9: put in front of every output file name (a
                                          //   directory only when it ends in a separator)
  std::string patternPrefix;              // line 11: second piece of every pattern file name
  std::string indexSeparator = "_";       // line 12: between row and column index
  std::string patternExtension = ".tiff"; // line 13: end of every scan pattern file name
  int32_t sampleTilt = 70;                // sample tilt, degrees
  int32_t patternWidth = 13;              // pattern width W, pixels (pattern-centre scale)
  int32_t patternHeight = 10;             // pattern height H, pixels (pattern-centre scale)
  float pixelSize = 2.34e-5f;             // detector pixel size; its unit cancels in every result
  double pcX = 0.493;                     // pattern-centre fractions, in the file's convention
  double pcY = 0.433;
  double pcZ = 0.728;
  int32_t roiCount = 12;                  // number N of ROIs as the file states it
  RoiCorners roiCorners;                  // lines 29 .. 28 + N, image frame, pixels (see reader)
  int32_t scanColumns = 50;               // scan points along map x
  int32_t scanRows = 50;                  // scan points along map y
  int32_t stepSize = 20;                  // scan step, nm; only used for the scale-bar label
  double phi1Degrees = 333.1249;          // Bunge z-x-z Euler angles, crystal -> sample, degrees
  double PhiDegrees = 2.9297;
  double phi2Degrees = 72.6599;
  std::string crystalSystem = "cubic";    // read and kept; the stiffness is always cubic
  float c11Gpa = 1.6564e11f;              // cubic stiffness constants, GPa (defaults: see above)
  float c12Gpa = 6.394e10f;
  float c44Gpa = 5.1e10f;
  int32_t pcConvention = 1;               // pattern-centre convention: 1, 2 or 3
};

// Reads the positional configuration text by the rules of formatted stream input (the first
// failing read ends all reading, a bad number reads as 0, an overflowing number reads as the
// type's extreme and ends reading); "\r\n" counts as a line end. Fields the reading does not
// reach keep their defaults. roiCorners is rebuilt at the roiCount read: max(0, roiCount) rows
// of (0, 0), or no rows when roiCount exceeds MAX_ROI_COUNT. Never fails.
ConfigFile readConfigText(std::istream& text);

// The text of a complete "config" file, with a caption line above each value or group, that
// readConfigText reads back to the same values. Reals are written with enough digits to read
// back exactly.
std::string formatConfig(const ConfigFile& file);

// Checks what the later stages cannot run without: pcConvention 1, 2 or 3; 1 <= roiCount <=
// MAX_ROI_COUNT; scanRows and scanColumns >= 1 with a product that fits a 32-bit integer; a
// non-empty reference path. Returns false with a one-line message ("config: ...") naming the
// field and value.
bool validateConfig(const ConfigFile& file, std::string* message);

// The one unit conversion of a run: stiffness constants GPa -> Pa (rounded back to single
// precision), Euler angles degrees -> radians; every other value is copied. Applied whatever the
// file gave (defaults included).
RunValues toRunValues(const ConfigFile& file);

}  // namespace hrstrain
