#include "io/text_fields.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hrstrain {
namespace io_text {

namespace {

// "'path' cannot be read: <why>" for the errno of a failed open or read.
std::string cannotRead(const std::string& path, int error) {
  return "'" + path + "' cannot be read: " +
         (error == EISDIR ? std::string("it is a directory") : std::strerror(error));
}

}  // namespace

bool readWholeFile(const std::string& path, std::string& bytes, std::string* reason) {
  // Straight into one string sized from the file: an indexing file of 10^6 points is about
  // 100 MB, and a stream buffer grown step by step and then copied out held up to three times
  // that at once. A file that grows while it is read, or one whose size the system does not
  // know (a pipe), is read on to its end.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (reason) *reason = cannotRead(path, errno);
    return false;
  }
  struct stat info {};
  size_t capacity = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0
                        ? static_cast<size_t>(info.st_size)
                        : size_t{1} << 16;
  bytes.clear();
  bytes.resize(capacity);
  size_t size = 0;
  for (;;) {
    if (size == bytes.size())
      bytes.resize(bytes.size() + std::max<size_t>(bytes.size() / 2, size_t{1} << 16));
    const ssize_t got = ::read(fd, &bytes[size], bytes.size() - size);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      bytes.clear();
      if (reason) *reason = cannotRead(path, error);
      return false;
    }
    if (got == 0) break;
    size += static_cast<size_t>(got);
  }
  ::close(fd);
  bytes.resize(size);
  return true;
}

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool LineReader::open(const std::string& path, std::string* reason) {
  path_ = path;
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    if (reason) *reason = cannotRead(path, errno);
    return false;
  }
  return true;
}

bool LineReader::fill() {
  if (eof_ || fd_ < 0) return false;
  // Keep the unread bytes at the front; grow only for a line longer than the buffer.
  if (begin_ > 0) {
    buffer_.erase(0, begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (buffer_.size() < end_ + block_) buffer_.resize(end_ + block_);
  for (;;) {
    const ssize_t got = ::read(fd_, &buffer_[end_], buffer_.size() - end_);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error_ = cannotRead(path_, errno);
      eof_ = true;
      return false;
    }
    if (got == 0) {
      eof_ = true;
      return false;
    }
    end_ += static_cast<size_t>(got);
    return true;
  }
}

bool LineReader::next(std::string_view* line) {
  size_t scanned = begin_;  // bytes before this have no line end
  for (;;) {
    size_t i = scanned;
    while (i < end_ && buffer_[i] != '\n' && buffer_[i] != '\r') ++i;
    if (i < end_) {
      // A CR may be the first half of CR LF: look one byte further before ending the line.
      if (buffer_[i] == '\r' && i + 1 == end_ && !eof_) {
        const size_t offset = i - begin_;
        if (fill()) {
          scanned = begin_ + offset;
          continue;
        }
        if (!error_.empty()) return false;
        i = begin_ + offset;
      }
      *line = std::string_view(buffer_.data() + begin_, i - begin_);
      size_t after = i + 1;
      if (buffer_[i] == '\r' && after < end_ && buffer_[after] == '\n') ++after;
      begin_ = after;
      ++lineNumber_;
      lineEnded_ = true;
      return true;
    }
    const size_t offset = end_ - begin_;
    if (!fill()) {
      if (!error_.empty() || begin_ == end_) return false;
      // The last line, without a line end.
      *line = std::string_view(buffer_.data() + begin_, end_ - begin_);
      begin_ = end_;
      ++lineNumber_;
      lineEnded_ = false;
      return true;
    }
    scanned = begin_ + offset;
  }
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r') {
      lines.push_back(text.substr(start, i - start));
      if (c == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < n) lines.push_back(text.substr(start));
  return lines;
}

std::vector<std::string_view> splitFields(std::string_view line, std::string_view separators) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && separators.find(line[i]) != std::string_view::npos) ++i;
    const size_t start = i;
    while (i < line.size() && separators.find(line[i]) == std::string_view::npos) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::string_view trim(std::string_view text) {
  size_t a = 0, b = text.size();
  while (a < b && std::isspace(static_cast<unsigned char>(text[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(text[b - 1]))) --b;
  return text.substr(a, b - a);
}

bool parseReal(std::string_view token, double& value) {
  token = trim(token);
  if (token.empty() || token.size() > 63) return false;
  char buffer[64];
  size_t n = 0;
  size_t i = 0;
  if (token[0] == '+') i = 1;  // from_chars does not take a leading plus
  int separators = 0;
  for (; i < token.size(); ++i) {
    char c = token[i];
    if (c == ',' || c == '.') {
      c = '.';
      ++separators;
    }
    buffer[n++] = c;
  }
  if (separators > 1 || n == 0) return false;
  const auto result = std::from_chars(buffer, buffer + n, value);
  return result.ec == std::errc() && result.ptr == buffer + n;
}

bool parseInteger(std::string_view token, int64_t& value) {
  token = trim(token);
  if (!token.empty() && token[0] == '+') token.remove_prefix(1);
  if (token.empty()) return false;
  const auto result = std::from_chars(token.data(), token.data() + token.size(), value);
  return result.ec == std::errc() && result.ptr == token.data() + token.size();
}

namespace {

bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t extra = 0;
    if (c < 0x80) extra = 0;
    else if ((c & 0xE0) == 0xC0 && c >= 0xC2) extra = 1;
    else if ((c & 0xF0) == 0xE0) extra = 2;
    else if ((c & 0xF8) == 0xF0 && c <= 0xF4) extra = 3;
    else return false;
    if (extra > 0 && i + extra >= s.size()) return false;  // cut short
    for (size_t k = 1; k <= extra; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

bool isUtf8(std::string_view text) { return validUtf8(text); }

std::string latin1ToUtf8(std::string_view text) {
  if (validUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string quote(std::string_view token) {
  std::string text = latin1ToUtf8(token.substr(0, 40));
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  if (token.size() > 40) text += "...";
  return "'" + text + "'";
}

std::string describeContent(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return "a directory";
  std::ifstream in(path, std::ios::binary);
  if (!in) return "a file that cannot be read";
  unsigned char head[64] = {};
  in.read(reinterpret_cast<char*>(head), sizeof head);
  const size_t n = static_cast<size_t>(in.gcount());
  if (n == 0) return "an empty file";
  auto starts = [&](const char* magic, size_t len) {
    return n >= len && std::memcmp(head, magic, len) == 0;
  };
  if (starts("\x89PNG\r\n\x1a\n", 8)) return "a PNG image";
  if (starts("\x89HDF\r\n\x1a\n", 8)) return "an HDF5 file";
  if (starts("II*\0", 4) || starts("MM\0*", 4)) return "a TIFF image";
  if (starts("\xff\xd8\xff", 3)) return "a JPEG image";
  if (starts("BM", 2)) return "a BMP image";
  if (starts("GIF8", 4)) return "a GIF image";
  if (starts("PK\x03\x04", 4)) return "a ZIP archive";
  if (starts("%PDF", 4)) return "a PDF document";
  bool text = true;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = head[i];
    if (c < 0x20 && c != '\t' && c != '\r' && c != '\n') text = false;
  }
  if (text) {
    size_t end = 0;
    while (end < n && head[end] != '\r' && head[end] != '\n') ++end;
    return "text beginning " +
           quote(std::string_view(reinterpret_cast<const char*>(head), end));
  }
  std::string bytes = "binary data beginning";
  for (size_t i = 0; i < n && i < 8; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, " %02x", head[i]);
    bytes += hex;
  }
  return bytes;
}

std::string lowerExtension(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

int64_t fileBytes(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return -1;
  return static_cast<int64_t>(info.st_size);
}

bool gridPoints(int64_t rows, int64_t columns, int64_t* points) {
  constexpr int64_t LIMIT = std::numeric_limits<int32_t>::max();
  if (rows < 1 || columns < 1 || rows > LIMIT || columns > LIMIT / rows) return false;
  *points = rows * columns;
  return true;
}

int64_t mostPointsIn(int64_t bytes, int fields) {
  const int64_t perRow = 2 * static_cast<int64_t>(std::max(fields, 1));
  return (bytes > 0 ? (bytes + 1) / perRow : 0) + MISSING_POINTS_ALLOWED;
}

}  // namespace io_text
}  // namespace hrstrain
