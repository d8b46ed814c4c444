/*
 * Answers hrstrain-map's requests by looking up the format for a path in the registry, then
 * calling the function that format supplies. A lookup that gives null ends the call with null or
 * false; message has already been handed to the lookup. The container reader has three outcomes,
 * so its caller must test both the return value and *found. The two list functions copy names and
 * descriptions into plain string pairs.
 */
#include "map/registry_bridge.h"

namespace hrstrain {

std::unique_ptr<PatternSource> openRegisteredPatterns(const std::string& path,
                                                      std::string* formatName,
                                                      const SourceOptions& options,
                                                      std::string* message) {
  const PatternFormat* format = findPatternFormat(path, *formatName, message);
  if (!format) return nullptr;
  *formatName = format->name;
  // The name is stored before the open, so a caller still knows which format was tried when
  // opening fails.
  return format->open(path, options, message);
}

bool readRegisteredContainerIndexing(const std::string& path, const std::string& formatName,
                                     const SourceOptions& options, IndexingData* data,
                                     bool* found, std::string* message) {
  *found = false;
  const PatternFormat* format = findPatternFormat(path, formatName, message);
  if (!format) return false;
  // A format with no indexing reader is a normal case: the result is true with *found still false.
  if (!format->readIndexing) return true;
  // A container without orientations (patterns only) and one whose orientations cannot be read
  // both leave the run without orientations from it; the reason goes with the message.
  std::string reason;
  if (!format->readIndexing(path, options, data, &reason)) {
    *message = reason;
    return true;
  }
  *found = true;
  return true;
}

bool readRegisteredIndexingFile(const std::string& path, IndexingData* data,
                                std::string* message) {
  const IndexingFormat* format = findIndexingFormat(path, message);
  if (!format) return false;
  return format->read(path, data, message);
}

std::vector<std::pair<std::string, std::string>> registeredPatternFormats() {
  std::vector<std::pair<std::string, std::string>> list;
  for (const PatternFormat& f : patternFormats()) list.emplace_back(f.name, f.description);
  return list;
}

std::vector<std::pair<std::string, std::string>> registeredIndexingFormats() {
  std::vector<std::pair<std::string, std::string>> list;
  for (const IndexingFormat& f : indexingFormats()) list.emplace_back(f.name, f.description);
  return list;
}

}  // namespace hrstrain
