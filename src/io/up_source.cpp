#include "io/up_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "io/raw_pattern_file.h"
#include "io/text_fields.h"

namespace hrstrain {

namespace {

constexpr int MAX_PATTERN_SIDE = 16384;  // pixels; far above any EBSD camera
constexpr uint32_t HEADER_V1 = 16;
constexpr uint32_t HEADER_V3 = 42;

uint32_t u32At(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

double f64At(const unsigned char* p) {
  uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = bits << 8 | p[i];
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

bool readAll(int fd, unsigned char* buffer, size_t bytes) {
  size_t done = 0;
  while (done < bytes) {
    const ssize_t got = ::pread(fd, buffer + done, bytes - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

std::unique_ptr<PatternSource> openUpFile(const std::string& path, const SourceOptions& options,
                                          std::string* reason, std::string* warnings) {
  if (warnings) warnings->clear();
  const std::string file = "'" + path + "'";
  auto refuse = [&](const std::string& why) -> std::unique_ptr<PatternSource> {
    if (reason) *reason = why;
    return nullptr;
  };
  const std::string ext = io_text::lowerExtension(path);
  int bytesPerPixel = 0;
  if (ext == "up1") bytesPerPixel = 1;
  else if (ext == "up2") bytesPerPixel = 2;
  else
    return refuse(file + ": the bit depth of an EDAX pattern file is known only from its "
                         "extension, .up1 (8 bit) or .up2 (16 bit), and this one ends in '." +
                  ext + "'");

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return refuse(file + " cannot be opened: " + std::strerror(errno));
  struct FdGuard {
    int fd;
    bool keep = false;
    ~FdGuard() {
      if (!keep) ::close(fd);
    }
  } guard{fd};
  struct stat info;
  if (::fstat(fd, &info) != 0) return refuse(file + " cannot be examined: " + std::strerror(errno));
  const uint64_t fileSize = static_cast<uint64_t>(info.st_size);
  const std::string notUp = file + " is not an EDAX " + (bytesPerPixel == 1 ? "UP1" : "UP2") +
                            " pattern file: ";
  const std::string holds = " (the file is " + io_text::describeContent(path) + ")";

  unsigned char header[HEADER_V3] = {};
  if (fileSize < HEADER_V1 || !readAll(fd, header, HEADER_V1))
    return refuse(notUp + "it has " + std::to_string(fileSize) +
                  " bytes, fewer than the 16 of the shortest header" + holds);
  const uint32_t version = u32At(header);
  const uint32_t width = u32At(header + 4);
  const uint32_t height = u32At(header + 8);
  const uint32_t offset = u32At(header + 12);
  if (version == 2)
    return refuse(file + " is a version 2 EDAX pattern file, whose layout is not documented; "
                         "versions 1 and 3 and later are read");
  if (version == 0 || version > 1000)
    return refuse(notUp + "its header gives version " + std::to_string(version) + holds);
  if (width < 1 || height < 1 || width > MAX_PATTERN_SIDE || height > MAX_PATTERN_SIDE)
    return refuse(notUp + "its header gives a pattern size of " + std::to_string(width) + " x " +
                  std::to_string(height) + " pixels" + holds);
  const uint32_t headerSize = version == 1 ? HEADER_V1 : HEADER_V3;
  if (offset < headerSize || offset > fileSize)
    return refuse(notUp + "its header puts the first pattern at byte " + std::to_string(offset) +
                  " of a " + std::to_string(fileSize) + "-byte file with a " +
                  std::to_string(headerSize) + "-byte version " + std::to_string(version) +
                  " header" + holds);

  ScanGrid grid;
  if (version >= 3) {
    if (!readAll(fd, header, HEADER_V3))
      return refuse(notUp + "it ends inside its 42-byte version " + std::to_string(version) +
                    " header" + holds);
    const uint32_t columns = u32At(header + 17);
    const uint32_t rows = u32At(header + 21);
    const unsigned hexagonal = header[25];
    const double stepX = f64At(header + 26);
    const double stepY = f64At(header + 34);
    if (columns < 1 || rows < 1 ||
        static_cast<uint64_t>(columns) * rows >
            static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
      return refuse(notUp + "its header gives a scan grid of " + std::to_string(rows) +
                    " rows x " + std::to_string(columns) + " columns" + holds);
    if (!std::isfinite(stepX) || !std::isfinite(stepY) || stepX < 0 || stepY < 0)
      return refuse(notUp + "its header gives the steps " + std::to_string(stepX) + " and " +
                    std::to_string(stepY) + " micrometres" + holds);
    if (hexagonal != 0)
      return refuse(file + " holds a scan on a hexagonal grid (header flag at byte 25); only "
                           "square grids can be mapped");
    grid.rows = static_cast<int32_t>(rows);
    grid.columns = static_cast<int32_t>(columns);
    grid.stepX = stepX;
    grid.stepY = stepY;
    const ScanGrid& hint = options.gridHint;
    if (hint.rows > 0 && hint.columns > 0 &&
        (hint.rows != grid.rows || hint.columns != grid.columns))
      return refuse(file + " holds a scan of " + std::to_string(grid.rows) + " rows x " +
                    std::to_string(grid.columns) + " columns, but the indexing data has " +
                    std::to_string(hint.rows) + " rows x " + std::to_string(hint.columns) +
                    ": they do not belong to the same scan");
  } else {
    if (options.gridHint.rows < 1 || options.gridHint.columns < 1)
      return refuse(file + " is a version 1 EDAX pattern file, which holds no scan grid; the "
                           "grid must come from the indexing file (.ang)");
    grid = options.gridHint;
  }

  const uint64_t patternBytes = static_cast<uint64_t>(width) * height * bytesPerPixel;
  const uint64_t held64 = (fileSize - offset) / patternBytes;
  const int64_t points = grid.pointCount();
  const int64_t held = held64 > static_cast<uint64_t>(points) ? points : static_cast<int64_t>(held64);
  const std::string shortFile = refuseShortPatternFile(points, held, fileSize);
  if (!shortFile.empty()) return refuse(file + ": " + shortFile);
  if (warnings) {
    if (held < points)
      *warnings = file + " holds " + std::to_string(held) + " of the " + std::to_string(points) +
                  " patterns of its " + std::to_string(grid.rows) + " x " +
                  std::to_string(grid.columns) + " scan (the file is cut short); the points " +
                  "from pattern " + std::to_string(held) + " on have no pattern";
    else if (held64 > static_cast<uint64_t>(points))
      *warnings = file + " holds " + std::to_string(held64) + " patterns for the " +
                  std::to_string(points) + " points of its " + std::to_string(grid.rows) +
                  " x " + std::to_string(grid.columns) +
                  " scan; the patterns after the last point are not used";
  }
  guard.keep = true;
  return std::make_unique<RawPatternFile>(fd, path, grid, static_cast<int>(width),
                                          static_cast<int>(height), bytesPerPixel, offset, held);
}

PatternFormat upPatternFormat() {
  PatternFormat format;
  format.name = "up";
  format.description = "EDAX/TSL UP1 (8 bit) or UP2 (16 bit) pattern file";
  format.recognises = [](const std::string& path) {
    const std::string ext = io_text::lowerExtension(path);
    return ext == "up1" || ext == "up2";
  };
  format.open = [](const std::string& path, const SourceOptions& options, std::string* reason) {
    std::string warnings;
    auto source = openUpFile(path, options, reason, &warnings);
    if (source && reason) *reason = warnings;
    return source;
  };
  // readIndexing stays empty: the file holds no orientations (they are in the .ang file).
  return format;
}

}  // namespace hrstrain
