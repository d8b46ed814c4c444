#pragma once
// NORDIF pattern files: Pattern.dat with Setting.txt beside it.
//
// Pattern.dat holds 8-bit patterns back to back with no header, points row-major. Setting.txt
// (INI-like: "[Section]" lines, then "key<TAB>value<TAB>unit" lines; CRLF; Latin-1, so the
// micro sign is the byte 0xB5) gives the pattern size ([Acquisition settings] Resolution
// "WxH" px), the grid ([Area] Number of samples "AxB", read as A columns x B rows) and the step
// ([Area] Step size, micrometres). The order of "Number of samples" could not be checked against
// a vendor-written file: when SourceOptions::gridHint (from the indexing file) is the
// transpose, the hint is followed and the warnings say so; a hint that matches neither order is
// refused.
//
// A Pattern.dat cut short opens: its whole patterns are counted, and readPattern says of every
// later point "is missing: the file holds N of M patterns"; one that holds no pattern, or
// misses more points than refuseShortPatternFile of io/raw_pattern_file.h allows for its size,
// is refused with both figures. A file named Pattern.dat is taken as NORDIF's even without
// Setting.txt, so that the refusal names the missing settings file. The files hold no pattern
// centre or orientations.

#include <memory>
#include <string>

#include "io/format_registry.h"
#include "io/pattern_source.h"

namespace hrstrain {

// Opens path (a NORDIF Pattern.dat; Setting.txt must lie in the same directory). nullptr with a
// reason naming the file and field at fault. On success, *warnings (when given) says what the
// caller should tell the user, or is empty.
std::unique_ptr<PatternSource> openNordifFile(const std::string& path,
                                              const SourceOptions& options, std::string* reason,
                                              std::string* warnings = nullptr);

// The registry entry (name "nordif").
PatternFormat nordifPatternFormat();

}  // namespace hrstrain
