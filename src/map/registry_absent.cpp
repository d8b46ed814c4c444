// The registry bridge of a build whose io library has no format registry yet: only the image
// folder can be read, and every other format is refused by name.
#include "map/registry_bridge.h"

namespace hrstrain {
namespace {
const char* const NO_READERS = "this build of hrstrain-map has no pattern-container or "
                               "indexing-file readers; only \"image-folder\" scans can be read";
}

std::unique_ptr<PatternSource> openRegisteredPatterns(const std::string& path,
                                                      std::string* formatName,
                                                      const SourceOptions&,
                                                      std::string* message) {
  *message = "'" + path + "'" + (formatName->empty() ? "" : " (format \"" + *formatName + "\")") +
             ": " + NO_READERS;
  return nullptr;
}

bool readRegisteredContainerIndexing(const std::string& path, const std::string&,
                                     const SourceOptions&, IndexingData*, bool*,
                                     std::string* message) {
  *message = "'" + path + "': " + NO_READERS;
  return false;
}

bool readRegisteredIndexingFile(const std::string& path, IndexingData*, std::string* message) {
  *message = "'" + path + "': " + NO_READERS;
  return false;
}

std::vector<std::pair<std::string, std::string>> registeredPatternFormats() { return {}; }
std::vector<std::pair<std::string, std::string>> registeredIndexingFormats() { return {}; }

}  // namespace hrstrain
