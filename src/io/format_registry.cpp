/*
 * Holds the tables of known formats and looks up the entry for a file. Each table is built once,
 * on first use, and the find functions return pointers into it, which callers must not delete.
 * Both lookups scan in table order and, on failure, return nullptr with a reason that lists the
 * known names.
 */
#include "io/format_registry.h"

#include "io/ang_reader.h"
#include "io/ctf_reader.h"
#include "io/hdf5/hdf5_formats.h"
#include "io/nordif_source.h"
#include "io/text_fields.h"
#include "io/up_source.h"

namespace hrstrain {

// Every pattern-container format, one line each. Order matters only where two formats
// recognise the same file: the first one wins.
const std::vector<PatternFormat>& patternFormats() {
  // Being static, the vector outlives each call, so references and entry pointers handed out stay
  // valid.
  static const std::vector<PatternFormat> formats = {
      upPatternFormat(),
      nordifPatternFormat(),
      h5ebsdFormat(),
      edaxHdf5Format(),
      h5oinaFormat(),
      brukerHdf5Format(),
  };
  return formats;
}

// Every indexing-file format, one line each.
const std::vector<IndexingFormat>& indexingFormats() {
  static const std::vector<IndexingFormat> formats = {
      angIndexingFormat(),
      ctfIndexingFormat(),
  };
  return formats;
}

namespace {

// Works for both entry types, as it needs only their name member; the two indexing entries give
// "ang, ctf".
template <typename Format>
std::string formatNames(const std::vector<Format>& formats) {
  std::string names;
  for (const Format& f : formats) names += (names.empty() ? "" : ", ") + std::string(f.name);
  return names;
}

}  // namespace

const PatternFormat* findPatternFormat(const std::string& path, const std::string& formatName,
                                       std::string* reason) {
  const std::vector<PatternFormat>& formats = patternFormats();
  // A given name decides alone: recognises is not consulted, and an unknown name fails without
  // falling back to detection.
  if (!formatName.empty()) {
    for (const PatternFormat& f : formats)
      if (formatName == f.name) return &f;
    if (reason)
      *reason = "'" + formatName + "' is not a pattern format this program reads (" +
                formatNames(formats) + ")";
    return nullptr;
  }
  // An entry with an empty recognises is skipped, since calling an empty std::function throws.
  for (const PatternFormat& f : formats)
    if (f.recognises && f.recognises(path)) return &f;
  if (reason)
    *reason = "'" + path + "' is not a pattern container this program recognises (" +
              formatNames(formats) + "): it is " + io_text::describeContent(path);
  return nullptr;
}

// Has no choice by name, so detection alone selects the reader.
const IndexingFormat* findIndexingFormat(const std::string& path, std::string* reason) {
  const std::vector<IndexingFormat>& formats = indexingFormats();
  for (const IndexingFormat& f : formats)
    if (f.recognises && f.recognises(path)) return &f;
  if (reason)
    *reason = "'" + path + "' is not an indexing file this program recognises (" +
              formatNames(formats) + "): it is " + io_text::describeContent(path);
  return nullptr;
}

}  // namespace hrstrain
