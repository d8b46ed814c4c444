#pragma once
// The positional configuration file "config".

#include <istream>
#include <string>

#include "common/run_config.h"

namespace hrstrain {

// Largest roiCount a run accepts. Each ROI holds a 528 KB reference spectrum and two rows of the
// least-squares system; 4096 ROIs already need 2.2 GB for the spectra alone, far beyond any
// useful layout (a 1200 x 1200 pattern holds about 20 ROIs that do not overlap), while a
// mistyped count near 2^31 would otherwise try to allocate terabytes.
constexpr int32_t MAX_ROI_COUNT = 4096;

// Reads the positional configuration text into config and corners by the rules of formatted
// stream input (the first failing read ends all reading, a bad number reads as 0, an overflowing
// number reads as the type's extreme and ends reading), then converts c11, c12, c44 from GPa to
// Pa and phi1, Phi, phi2 from degrees to radians, whatever the reads gave. "\r\n" counts as a
// line end. config must hold its defaults on entry. corners is rebuilt at the roiCount read:
// max(0, roiCount) rows of (0, 0), or no rows when roiCount exceeds MAX_ROI_COUNT.
void readConfigText(std::istream& text, RunConfig& config, RoiCorners& corners);

// Opens "config" in the working directory and reads it as above. Returns false, changing
// nothing, when the file cannot be opened.
bool readConfig(RunConfig& config, RoiCorners& corners);

// The text of a complete "config" file, with a caption line above each value or group, that
// readConfigText reads back to config and corners. config holds file units here: stiffness
// constants in GPa and Euler angles in degrees. Reals are written with enough digits to read
// back exactly.
std::string formatConfig(const RunConfig& config, const RoiCorners& corners);

// Checks what the later stages cannot run without: pcConvention 1, 2 or 3; 1 <= roiCount <=
// MAX_ROI_COUNT; scanRows and scanColumns >= 1 with a product that fits a 32-bit integer; a
// non-empty reference path. Returns false with a one-line message naming the field and value.
bool validateConfig(const RunConfig& config, std::string* message);

}  // namespace hrstrain
