#pragma once
// EDAX/TSL UP1 and UP2 pattern files.
//
// Layout (little endian, packed): u32 version, u32 pattern width, u32 pattern height, u32 byte
// offset of the first pattern; from version 3 on also u8 "extra patterns" flag (meaning not
// documented; not used), u32 columns, u32 rows, u8 hexagonal-grid flag, f64 x step, f64 y step
// (micrometres). Version 2 is refused (its layout is not documented). Patterns follow back to
// back, H x W row-major, points row-major. The bit depth comes from the extension only: .up1
// holds 8-bit patterns, .up2 16-bit unsigned ones.
//
// Grid. Versions 3 and later hold it; version 1 does not, and takes it from
// SourceOptions::gridHint (normally from the .ang file), refusing to open without one. A grid
// hint that disagrees with the header of a version 3 file is refused, naming both. A hexagonal
// grid is refused.
//
// A file cut short (acquisition stopped) opens: the whole patterns it holds are counted, and
// readPattern says of every later point "is missing: the file holds N of M patterns". A file
// that holds no pattern, or misses more points than refuseShortPatternFile of
// io/raw_pattern_file.h allows for its size, is refused with both figures.
// A file whose header is not a UP header (e.g. a PNG renamed .up2) is refused, naming what the
// file holds. The files hold no orientations or pattern centre: those come from the .ang file.

#include <memory>
#include <string>

#include "io/format_registry.h"
#include "io/pattern_source.h"

namespace hrstrain {

// Opens path (.up1 or .up2). nullptr with a reason naming the file and field at fault. On
// success, *warnings (when given) says what the caller should tell the user (missing or extra
// patterns), or is empty.
std::unique_ptr<PatternSource> openUpFile(const std::string& path, const SourceOptions& options,
                                          std::string* reason, std::string* warnings = nullptr);

// The registry entry (name "up").
PatternFormat upPatternFormat();

}  // namespace hrstrain
