#include "output/map_scripts.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "common/console.h"
#include "output/gnuplot_pipe.h"

namespace hrstrain {

namespace {

// Text of a map cell without a value (a failed point, an ROI without a correlation peak, an
// overflow). gnuplot reads it as an undefined value and leaves that pixel of the image blank.
// Infinities get it too: gnuplot would paint them in the end colour of the palette, as if
// they were measured extremes.
constexpr const char* MISSING_TEXT = "nan";

// The plot command. With the plain command gnuplot places each pixel at the height of its
// value, an undefined pixel at height 0, and draws an image only if its four corner pixels are
// defined and the pixels within the z range form full rows. So a blank corner cell, or any
// blank cell in a map whose values do not straddle 0 (a fit-quality map, say), would make
// gnuplot drop the whole map. A map with blank cells is therefore drawn flat at height 0, its
// values giving only the colours; a map without blank cells keeps the plain command.
constexpr const char* PLOT_ALL_CELLS = "splot '-' matrix with image\n\n";
constexpr const char* PLOT_WITH_BLANK_CELLS = "splot '-' matrix using 1:2:(0):3 with image\n\n";

// Colour range of a map without a single finite cell. gnuplot refuses an empty range such as
// [0:0]; [-1:1] is the range it widens an empty one to by itself.
constexpr double EMPTY_MAP_MIN = -1.0;
constexpr double EMPTY_MAP_MAX = 1.0;

// A script is written under this suffix and renamed to its real name once it is complete, so
// that a run stopped half way never leaves a truncated script under a script's name.
constexpr const char* PARTIAL_SUFFIX = ".partial";

// Created and removed by checkOutputWritable.
constexpr const char* PROBE_NAME = ".hrstrain-write-probe";

// Longest %g text of a double is 13 characters ("-1.23457e+308"); one slot holds one cell's
// text while the width of the data block is found.
constexpr size_t SLOT_SIZE = 16;

std::string systemReason(int errorNumber) { return std::strerror(errorNumber); }

// What the header needs to know about the values of an image.
struct ImageValues {
  bool anyFinite = false;     // at least one cell has a value
  bool anyNonFinite = false;  // at least one cell is NaN or infinite
  double minimum = 0.0;       // smallest finite cell, when anyFinite
  double maximum = 0.0;       // largest finite cell, when anyFinite
};

ImageValues surveyImage(const Eigen::MatrixXd& image) {
  ImageValues values;
  const double* data = image.data();
  const Eigen::Index count = image.size();
  for (Eigen::Index i = 0; i < count; ++i) {
    const double v = data[i];
    if (!std::isfinite(v)) {
      values.anyNonFinite = true;
    } else if (!values.anyFinite) {
      values.minimum = values.maximum = v;
      values.anyFinite = true;
    } else {
      values.minimum = std::min(values.minimum, v);
      values.maximum = std::max(values.maximum, v);
    }
  }
  return values;
}

// Writes the text of one cell into slot (SLOT_SIZE characters) and returns its length. A value
// gets the text formatNumber gives it: to_chars in general format with precision 6 is defined
// as printf's %g, and is about twice as fast, which counts for maps of a million points.
size_t formatCell(double value, char* slot) {
  if (!std::isfinite(value)) {
    const size_t length = std::strlen(MISSING_TEXT);
    std::memcpy(slot, MISSING_TEXT, length);
    return length;
  }
  const std::to_chars_result result =
      std::to_chars(slot, slot + SLOT_SIZE, value, std::chars_format::general, 6);
  return static_cast<size_t>(result.ptr - slot);
}

// Appends the image in the layout of Eigen's default dense-matrix stream output: every element
// right-aligned to the width of the widest element text, one blank between fields, a line end
// after every row but the last. Each element is formatted once, so the work is linear in the
// map size.
void appendDataBlock(const Eigen::MatrixXd& image, std::string& out) {
  const Eigen::Index rows = image.rows();
  const Eigen::Index cols = image.cols();
  const size_t count = static_cast<size_t>(rows) * static_cast<size_t>(cols);
  if (count == 0) return;

  std::vector<char> texts(count * SLOT_SIZE);
  std::vector<unsigned char> lengths(count);
  size_t width = 0;
  for (Eigen::Index r = 0; r < rows; ++r) {
    for (Eigen::Index c = 0; c < cols; ++c) {
      const size_t i = static_cast<size_t>(r) * static_cast<size_t>(cols) + static_cast<size_t>(c);
      const size_t length = formatCell(image(r, c), &texts[i * SLOT_SIZE]);
      lengths[i] = static_cast<unsigned char>(length);
      width = std::max(width, length);
    }
  }

  out.reserve(out.size() + count * (width + 1));
  for (Eigen::Index r = 0; r < rows; ++r) {
    for (Eigen::Index c = 0; c < cols; ++c) {
      const size_t i = static_cast<size_t>(r) * static_cast<size_t>(cols) + static_cast<size_t>(c);
      if (c > 0) out.push_back(' ');
      out.append(width - lengths[i], ' ');
      out.append(&texts[i * SLOT_SIZE], lengths[i]);
    }
    if (r + 1 < rows) out.push_back('\n');
  }
}

// Writes text to a temporary file beside path, checks that every byte reached the file system
// (the close is where a full disk shows), and renames it to path. On failure the temporary is
// removed and *reason holds the system's explanation.
bool writeWholeFile(const std::string& path, const std::string& text, std::string* reason) {
  const std::string partialPath = path + PARTIAL_SUFFIX;
  std::FILE* file = std::fopen(partialPath.c_str(), "w");
  if (file == nullptr) {
    *reason = systemReason(errno);
    return false;
  }
  errno = 0;
  const size_t written = std::fwrite(text.data(), 1, text.size(), file);
  int failure = written == text.size() ? 0 : (errno != 0 ? errno : EIO);
  if (std::fflush(file) != 0 && failure == 0) failure = errno != 0 ? errno : EIO;
  if (std::fclose(file) != 0 && failure == 0) failure = errno != 0 ? errno : EIO;
  if (failure != 0) {
    *reason = systemReason(failure);
    std::remove(partialPath.c_str());
    return false;
  }
  if (std::rename(partialPath.c_str(), path.c_str()) != 0) {
    *reason = systemReason(errno);
    std::remove(partialPath.c_str());
    return false;
  }
  return true;
}

// The path inside a single-quoted gnuplot string: a quote is written twice there.
std::string quotedForGnuplot(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (const char ch : text) {
    out.push_back(ch);
    if (ch == '\'') out.push_back('\'');
  }
  return out;
}

// Writes one script as outputPrefix + fileName and, once it is complete under its name,
// makes one gnuplot process load it. False (after one message to diagnostics) when the file
// could not be written; gnuplot is then not started.
bool publishScript(const std::string& outputPrefix, const std::string& fileName,
                   const std::string& text, DiagnosticSink* diagnostics) {
  const std::string path = outputPrefix + fileName;
  std::string reason;
  Diagnostic d;
  d.file = path;
  if (!writeWholeFile(path, text, &reason)) {
    const std::string message = "cannot write map script '" + path + "': " + reason;
    d.text = message;
    report(diagnostics, d);
    return false;
  }
  const std::string loadLine = "load '" + quotedForGnuplot(outputPrefix) + fileName + "'";
  // A line break would end the load command early and let the rest of the path run as
  // gnuplot commands of its own.
  if (loadLine.find('\n') != std::string::npos) {
    const std::string message =
        "map script '" + path +
        "' is written, but its path holds a line break, so gnuplot is not started on it";
    d.text = message;
    report(diagnostics, d);
    return true;
  }
  GnuplotPipe gnuplot;
  gnuplot.sendLine(loadLine);
  return true;  // the destructor waits for this gnuplot to end before the next script
}

}  // namespace

std::string mapScriptText(MapGroup group, const std::string& title, const Eigen::MatrixXd& image,
                          int stepSize) {
  const ImageValues values = surveyImage(image);
  const double minimum = values.anyFinite ? values.minimum : EMPTY_MAP_MIN;
  const double maximum = values.anyFinite ? values.maximum : EMPTY_MAP_MAX;
  const std::string minText = formatNumber(minimum);
  const std::string maxText = formatNumber(maximum);
  // Image columns run from -0.5 to scanColumns - 0.5; the y range adds two rows below the
  // image for the scale bar.
  const std::string xEnd = formatNumber(static_cast<double>(image.cols()) - 0.5);
  const std::string yEnd = formatNumber((static_cast<double>(image.rows()) - 0.5) + 2.0);
  // The scale bar spans 12 scan steps; stepSize is in nm.
  const std::string bar = std::to_string(12LL * stepSize);

  // The fit quality's title calls it a confidence index, as the scripts always have; users'
  // plots and scripts match on these lines, so the wording stays.
  std::string titleLine;
  std::string palette;
  switch (group) {
    case MapGroup::Strain:
      titleLine = "set title 'Strain " + title + " [-]'\n";
      palette = "set palette defined ( 0 'blue', 1 'red' )\n";
      break;
    case MapGroup::Rotation:
      titleLine = "set title 'Rotation " + title + " [rad]'\n";
      palette = "set palette defined ( 0 'blue', 1 'green' )\n";
      break;
    case MapGroup::FitQuality:
      titleLine = "set title 'Confidence index of the LLS solver'\n";
      palette = "set palette grayscale\n";
      break;
    case MapGroup::Stress:  // no script is written for them; a caller that asks gets a plain one
    case MapGroup::Precision:
    case MapGroup::Other:
      titleLine = "set title '" + title + "'\n";
      palette = "set palette defined ( 0 'blue', 1 'red' )\n";
      break;
  }

  std::string text;
  text += "reset session\n";
  text += titleLine;
  text += "unset key\n";
  text += "set tic scale 0\n";
  text += "# Color runs from white to green\n";
  text += palette;
  text += "set cbrange [" + minText + ":" + maxText + "]\n";
  text += "set size ratio -1\n";
  text += "set xrange [-0.5:" + xEnd + "]\n";
  text += "set yrange [" + yEnd + ":-0.5] reverse\n";
  text += "set format xy ''\n";
  text += "set view map\n";
  text += "set arrow from 3," + yEnd + "-1 to 15," + yEnd + "-1 nohead front lw 2\n";
  text += "set for [i=0:4] arrow from 3+i*12/4," + yEnd + "-0.5 to 3+i*12/4," + yEnd +
          "-1.5 nohead front lw 1.2\n";
  text += "set label '" + bar + " nm'  at  16," + yEnd + "-1 front \n";
  text += values.anyNonFinite ? PLOT_WITH_BLANK_CELLS : PLOT_ALL_CELLS;
  appendDataBlock(image, text);
  return text;
}

bool checkOutputWritable(const std::string& outputPrefix, std::string* reason) {
  const std::string probePath = outputPrefix + PROBE_NAME;
  std::FILE* probe = std::fopen(probePath.c_str(), "w");
  if (probe == nullptr) {
    if (reason != nullptr)
      *reason = "cannot create output files: '" + probePath + "': " + systemReason(errno);
    return false;
  }
  if (std::fclose(probe) != 0) {
    const int error = errno;
    std::remove(probePath.c_str());
    if (reason != nullptr)
      *reason = "cannot create output files: '" + probePath + "': " + systemReason(error);
    return false;
  }
  if (std::remove(probePath.c_str()) != 0) {
    if (reason != nullptr)
      *reason = "cannot remove the test file '" + probePath + "': " + systemReason(errno);
    return false;
  }
  return true;
}

Eigen::MatrixXd mapImage(const MapDescriptor& map, const ScanResults& results) {
  const ScanGrid& grid = results.grid();
  const Eigen::Index rows = std::max<Eigen::Index>(grid.rows, 0);
  const Eigen::Index columns = std::max<Eigen::Index>(grid.columns, 0);
  Eigen::MatrixXd image(rows, columns);
  for (Eigen::Index r = 0; r < rows; ++r)
    for (Eigen::Index c = 0; c < columns; ++c) {
      const int64_t i = results.localIndex(static_cast<int>(r), static_cast<int>(c));
      image(r, c) = i < 0 ? std::numeric_limits<double>::quiet_NaN() : map.value(results, i);
    }
  return image;
}

int writeMapScripts(const std::string& outputPrefix, int stepSize, const ScanResults& results,
                    DiagnosticSink* diagnostics) {
  int unwritten = 0;
  for (const MapDescriptor& map : mapTable()) {
    if (map.scriptFile == nullptr) continue;
    const std::string text = mapScriptText(map.group, map.title, mapImage(map, results), stepSize);
    if (!publishScript(outputPrefix, map.scriptFile, text, diagnostics)) ++unwritten;
  }
  return unwritten;
}

}  // namespace hrstrain
