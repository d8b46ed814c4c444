#pragma once
// Small pieces shared by the readers of text and raw files in src/io: whole-file reads, line
// splitting, locale-independent numbers that accept a decimal comma, Latin-1 text, and the
// words that say what a file really holds when it is not what its name says.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hrstrain {
namespace io_text {

// Reads the whole file into bytes. False with "'path' cannot be read: <system reason>".
bool readWholeFile(const std::string& path, std::string& bytes, std::string* reason);

// Splits text into lines at CR LF, LF or CR; the line ends are not part of the lines. A last
// empty line after the final line end is not returned.
std::vector<std::string_view> splitLines(std::string_view text);

// The lines of a file one at a time, as splitLines gives them, read in blocks: an indexing file
// of 10^6 points (about 100 MB of text) is parsed without holding it, or a list of its lines,
// whole.
class LineReader {
 public:
  explicit LineReader(size_t blockBytes = size_t{1} << 20) : block_(blockBytes ? blockBytes : 1) {}
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // False with "'path' cannot be read: <system reason>".
  bool open(const std::string& path, std::string* reason);
  // The next line, without its line end, valid until the next call; false after the last one,
  // and on a read error (then error() says why).
  bool next(std::string_view* line);
  // Number of the line last returned, from 1.
  int64_t lineNumber() const { return lineNumber_; }
  // True when the line last returned was followed by a line end (false only for a last line
  // that the file's writer did not finish).
  bool lineEnded() const { return lineEnded_; }
  // "" or "'path' cannot be read: <system reason>".
  const std::string& error() const { return error_; }

 private:
  bool fill();  // reads one more block after the unread bytes; false at the end or on an error

  size_t block_;
  int fd_ = -1;
  std::string path_;
  std::string buffer_;
  size_t begin_ = 0, end_ = 0;  // unread bytes: buffer_[begin_, end_)
  bool eof_ = false;
  int64_t lineNumber_ = 0;
  bool lineEnded_ = true;
  std::string error_;
};

// Splits at runs of the given separator characters; empty fields are dropped.
std::vector<std::string_view> splitFields(std::string_view line, std::string_view separators);

std::string_view trim(std::string_view text);

// A real number in either decimal notation: "0.25", "0,25", "-1.5e-3", "+2". Independent of the
// C locale. False for anything else, including trailing characters.
bool parseReal(std::string_view token, double& value);

// A whole decimal number that fits in 64 bits. False for anything else (fractions, overflow).
bool parseInteger(std::string_view token, int64_t& value);

// Text as UTF-8: valid UTF-8 is kept, any other byte is taken as Latin-1 (0xB5 = micro sign).
std::string latin1ToUtf8(std::string_view text);

// True when text is valid UTF-8 (no overlong two-byte forms, no code point beyond U+10FFFF's
// lead bytes).
bool isUtf8(std::string_view text);

// A token quoted for a message: UTF-8, at most 40 characters, control characters as '?'.
std::string quote(std::string_view token);

// What the file at path begins with, for refusals: "a PNG image", "an HDF5 file", "text
// beginning 'Channel Text File'", "binary data beginning 89 50 4e 47", "an empty file".
std::string describeContent(const std::string& path);

// The file name's extension, lower case, without the dot ("" when none).
std::string lowerExtension(const std::string& path);

// The size of the file at path in bytes, or -1 when it cannot be examined.
int64_t fileBytes(const std::string& path);

// rows x columns into *points when both are at least 1 and the product is at most INT32_MAX (the
// largest grid this program numbers), computed without overflow; false otherwise (*points
// untouched).
bool gridPoints(int64_t rows, int64_t columns, int64_t* points);

// A file cut short (a scan stopped early, a copy broken off) is read with its missing points
// outside the scan, but every declared point costs memory (its indexing, its results) whether
// the file holds it or not. So a file may declare at most this many points beyond those its
// bytes can hold: about 16 MB of bookkeeping at most, whatever a hostile header declares.
constexpr int64_t MISSING_POINTS_ALLOWED = 65536;

// The most points a text file of `bytes` bytes may declare with data rows of `fields` fields
// each: every field has at least one character and is followed by a separator or a line end,
// so a row takes at least 2 x fields bytes (the last may lack its line end); plus
// MISSING_POINTS_ALLOWED. A declared grid of more points cannot be the file's, and is refused
// before anything of its size is allocated.
int64_t mostPointsIn(int64_t bytes, int fields);

}  // namespace io_text
}  // namespace hrstrain
