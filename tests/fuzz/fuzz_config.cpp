// libFuzzer target for the configuration reader: any byte sequence as "config" must read
// without a crash, an out-of-bounds access, undefined behaviour or an oversized allocation, and
// leave an ROI table that the later stages can index safely.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "config/config_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream text(std::string(reinterpret_cast<const char*>(data), size));
  const hrstrain::ConfigFile config = hrstrain::readConfigText(text);
  const hrstrain::RoiCorners& corners = config.roiCorners;

  if (corners.rows() < 0 || corners.rows() > hrstrain::MAX_ROI_COUNT) std::abort();
  std::string message;
  if (hrstrain::validateConfig(config, &message)) {
    // An accepted configuration has exactly one ROI row per ROI.
    if (corners.rows() != config.roiCount) std::abort();
    // The conversion into run values runs on whatever an accepted file holds.
    if (hrstrain::toRunValues(config).roiCount() != config.roiCount) std::abort();
  } else if (message.empty()) {
    std::abort();
  }
  return 0;
}
