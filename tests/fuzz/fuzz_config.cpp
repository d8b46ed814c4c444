// libFuzzer target for the configuration reader: any byte sequence as "config" must read
// without a crash, an out-of-bounds access, undefined behaviour or an oversized allocation, and
// leave an ROI table that the later stages can index safely.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "app/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream text(std::string(reinterpret_cast<const char*>(data), size));
  hrstrain::RunConfig config;
  hrstrain::RoiCorners corners;
  hrstrain::readConfigText(text, config, corners);

  if (corners.rows() < 0 || corners.rows() > hrstrain::MAX_ROI_COUNT) std::abort();
  std::string message;
  if (hrstrain::validateConfig(config, &message)) {
    // An accepted configuration has exactly one ROI row per ROI.
    if (corners.rows() != config.roiCount) std::abort();
  } else if (message.empty()) {
    std::abort();
  }
  return 0;
}
