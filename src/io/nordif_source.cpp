#include "io/nordif_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include "io/raw_pattern_file.h"
#include "io/text_fields.h"

namespace hrstrain {

namespace {

using io_text::quote;
using io_text::trim;

constexpr int64_t MAX_PATTERN_SIDE = 16384;

std::string directoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string settingsPathFor(const std::string& patternPath) {
  return directoryOf(patternPath) + "Setting.txt";
}

// One "key<TAB>value<TAB>unit" line of Setting.txt.
struct Entry {
  std::string_view value, unit;
  size_t line = 0;  // 1-based; 0 = absent
};

// "60x60" -> 60, 60.
bool parsePair(std::string_view text, int64_t& first, int64_t& second) {
  const size_t x = text.find_first_of("xX");
  if (x == std::string_view::npos) return false;
  return io_text::parseInteger(text.substr(0, x), first) &&
         io_text::parseInteger(text.substr(x + 1), second);
}

bool isMicrometre(std::string_view unit) {
  unit = trim(unit);
  return unit == "\xB5m" || unit == "\xC2\xB5m" || unit == "\xCE\xBCm" || unit == "um";
}

}  // namespace

std::unique_ptr<PatternSource> openNordifFile(const std::string& path,
                                              const SourceOptions& options, std::string* reason,
                                              std::string* warnings) {
  if (warnings) warnings->clear();
  const std::string file = "'" + path + "'";
  auto refuse = [&](const std::string& why) -> std::unique_ptr<PatternSource> {
    if (reason) *reason = why;
    return nullptr;
  };

  // Raw patterns have no signature, but a file that starts like another format is not one.
  const std::string what = io_text::describeContent(path);
  const bool otherFormat = what.find(" image") != std::string::npos ||
                           what == "an HDF5 file" || what == "a ZIP archive" ||
                           what == "a PDF document";
  if (otherFormat)
    return refuse(file + " is not a NORDIF pattern file: it is " + what +
                  ", where Pattern.dat holds raw 8-bit patterns");

  const std::string settingsPath = settingsPathFor(path);
  const std::string settingsFile = "'" + settingsPath + "'";
  std::string text, why;
  if (!io_text::readWholeFile(settingsPath, text, &why))
    return refuse(file + " needs the NORDIF settings file Setting.txt beside it for the " +
                  "pattern size and the grid: " + why);

  Entry resolution, samples, step;
  std::string_view section;
  const std::vector<std::string_view> lines = io_text::splitLines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = trim(lines[i]);
    if (line.empty()) continue;
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    const auto fields = io_text::splitFields(lines[i], "\t");
    if (fields.size() < 2) continue;
    const std::string_view key = trim(fields[0]);
    Entry entry{trim(fields[1]), fields.size() > 2 ? trim(fields[2]) : std::string_view(), i + 1};
    if (section == "Acquisition settings" && key == "Resolution") resolution = entry;
    else if (section == "Area" && key == "Number of samples") samples = entry;
    else if (section == "Area" && key == "Step size") step = entry;
  }

  auto at = [&](const Entry& e, const char* section, const char* key) {
    return settingsFile + " line " + std::to_string(e.line) + ", [" + section + "] " + key;
  };
  if (resolution.line == 0)
    return refuse(settingsFile + " has no 'Resolution' line in [Acquisition settings]: the "
                                 "pattern size is unknown");
  int64_t width = 0, height = 0;
  if (!parsePair(resolution.value, width, height) || width < 1 || height < 1 ||
      width > MAX_PATTERN_SIDE || height > MAX_PATTERN_SIDE)
    return refuse(at(resolution, "Acquisition settings", "Resolution") + ": " +
                  quote(resolution.value) + " is not a pattern size WxH in pixels");

  ScanGrid grid;
  std::string note;
  if (samples.line != 0) {
    int64_t a = 0, b = 0, points = 0;
    if (!parsePair(samples.value, a, b) || !io_text::gridPoints(b, a, &points))
      return refuse(at(samples, "Area", "Number of samples") + ": " + quote(samples.value) +
                    " is not a grid size AxB");
    grid.columns = static_cast<int32_t>(a);
    grid.rows = static_cast<int32_t>(b);
    const ScanGrid& hint = options.gridHint;
    if (hint.rows > 0 && hint.columns > 0 &&
        (hint.rows != grid.rows || hint.columns != grid.columns)) {
      if (hint.rows == grid.columns && hint.columns == grid.rows) {
        std::swap(grid.rows, grid.columns);
        note = settingsFile + " gives " + std::string(samples.value) +
               " samples, read as " + std::to_string(grid.rows) + " rows x " +
               std::to_string(grid.columns) + " columns to match the indexing data";
      } else {
        return refuse(settingsFile + " gives " + std::string(samples.value) +
                      " samples, but the indexing data has " + std::to_string(hint.rows) +
                      " rows x " + std::to_string(hint.columns) +
                      " columns: they do not belong to the same scan");
      }
    }
  } else if (options.gridHint.rows > 0 && options.gridHint.columns > 0) {
    grid = options.gridHint;
  } else {
    return refuse(settingsFile + " has no 'Number of samples' line in [Area] and no grid "
                                 "came from an indexing file: the scan grid is unknown");
  }
  if (step.line != 0) {
    double value = 0;
    if (!io_text::parseReal(step.value, value) || !(value >= 0) || !std::isfinite(value))
      return refuse(at(step, "Area", "Step size") + ": " + quote(step.value) +
                    " is not a step");
    if (!step.unit.empty() && !isMicrometre(step.unit))
      return refuse(at(step, "Area", "Step size") + ": the unit " + quote(step.unit) +
                    " is not micrometres");
    grid.stepX = grid.stepY = value;
  } else {
    grid.stepX = options.gridHint.stepX;
    grid.stepY = options.gridHint.stepY;
  }

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return refuse(file + " cannot be opened: " + std::strerror(errno));
  struct stat info;
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    return refuse(file + " cannot be examined: " + std::strerror(error));
  }
  const uint64_t fileSize = static_cast<uint64_t>(info.st_size);
  const uint64_t patternBytes = static_cast<uint64_t>(width) * height;
  const uint64_t held64 = fileSize / patternBytes;
  const int64_t points = grid.pointCount();
  const int64_t held =
      held64 > static_cast<uint64_t>(points) ? points : static_cast<int64_t>(held64);

  const std::string shortFile = refuseShortPatternFile(points, held, fileSize);
  if (!shortFile.empty()) {
    ::close(fd);
    return refuse(file + ": " + shortFile);
  }
  if (warnings) {
    std::string text = note;
    auto add = [&](const std::string& s) { text += (text.empty() ? "" : "; ") + s; };
    if (held < points)
      add(file + " holds " + std::to_string(held) + " of the " + std::to_string(points) +
          " patterns of its " + std::to_string(grid.rows) + " x " +
          std::to_string(grid.columns) + " scan (the file is cut short)");
    else if (held64 > static_cast<uint64_t>(points) || fileSize % patternBytes != 0)
      add(file + " holds " + std::to_string(fileSize) + " bytes, " +
          std::to_string(fileSize - static_cast<uint64_t>(points) * patternBytes) +
          " more than the " + std::to_string(points) + " patterns of " +
          std::to_string(width) + " x " + std::to_string(height) +
          " pixels; the bytes after the last point are not used");
    *warnings = text;
  }
  return std::make_unique<RawPatternFile>(fd, path, grid, static_cast<int>(width),
                                          static_cast<int>(height), 1, 0, held);
}

PatternFormat nordifPatternFormat() {
  PatternFormat format;
  format.name = "nordif";
  format.description = "NORDIF Pattern.dat (8-bit patterns) with its Setting.txt";
  format.recognises = [](const std::string& path) {
    if (io_text::lowerExtension(path) != "dat") return false;
    // NORDIF's own name for the file is Pattern.dat: such a file is taken as NORDIF's even
    // without its Setting.txt, so that the refusal names the missing settings file.
    const size_t slash = path.find_last_of('/');
    std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    struct stat info;
    return name == "pattern.dat" || ::stat(settingsPathFor(path).c_str(), &info) == 0;
  };
  format.open = [](const std::string& path, const SourceOptions& options, std::string* reason) {
    std::string warnings;
    auto source = openNordifFile(path, options, reason, &warnings);
    if (source && reason) *reason = warnings;
    return source;
  };
  // readIndexing stays empty: NORDIF files hold no orientations.
  return format;
}

}  // namespace hrstrain
