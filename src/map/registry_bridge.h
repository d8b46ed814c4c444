#pragma once
// hrstrain-map's one door to the format registry (io/format_registry.h).

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "io/format_registry.h"

namespace hrstrain {

// Opens path with the named format ("" = recognise it); *formatName receives the format used.
std::unique_ptr<PatternSource> openRegisteredPatterns(const std::string& path,
                                                      std::string* formatName,
                                                      const SourceOptions& options,
                                                      std::string* message);

// The indexing the container of that format holds: *found = false when the format holds none or
// this container's cannot be read (then *message says why).
bool readRegisteredContainerIndexing(const std::string& path, const std::string& formatName,
                                     const SourceOptions& options, IndexingData* data,
                                     bool* found, std::string* message);

// An indexing file of any registered format.
bool readRegisteredIndexingFile(const std::string& path, IndexingData* data,
                                std::string* message);

// (name, description) of every pattern format, then of every indexing format, for --help.
std::vector<std::pair<std::string, std::string>> registeredPatternFormats();
std::vector<std::pair<std::string, std::string>> registeredIndexingFormats();

}  // namespace hrstrain
