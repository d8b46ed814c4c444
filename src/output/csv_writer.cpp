// results.csv: one line per scan point, every map of the map table as a column.
//
// Columns: row, col, then the map table's keys in table order (e_xx e_yy e_zz e_yz e_xz e_xy
// phi_x phi_y phi_z fit_r2 first, then the rest, stresses in Pa), then status (a word),
// grain_id and reference_id. Values in each map's unit (the table's), shortest text that reads
// back to the same double, "nan" for a missing value. Written as blocks arrive and flushed after
// each, so a file being written can be read up to its last line.

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "output/results_writer.h"
#include "results/map_table.h"

namespace hrstrain {
namespace {

void appendInteger(std::string& line, int64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  line.append(buffer, result.ptr);
}

void appendDouble(std::string& line, double value) {
  if (std::isnan(value)) {
    line += "nan";
    return;
  }
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  line.append(buffer, result.ptr);
}

// A field quoted as CSV wants it when it holds a comma, quote or line end.
void appendText(std::string& line, const char* text) {
  if (std::strpbrk(text, ",\"\n\r") == nullptr) {
    line += text;
    return;
  }
  line += '"';
  for (const char* c = text; *c; ++c) {
    if (*c == '"') line += '"';
    line += *c;
  }
  line += '"';
}

class CsvWriter : public ResultsWriter {
 public:
  ~CsvWriter() override {
    if (file_) std::fclose(file_);
  }

  int64_t begin(const WriterContext& context) override {
    path_ = context.outputDirectory + "/results.csv";
    // Always written afresh: on resume the earlier points are handed over again as blocks.
    file_ = std::fopen(path_.c_str(), "wb");
    if (!file_) fail("cannot create");
    std::string header = "row,col";
    for (const MapDescriptor& map : mapTable()) (header += ',') += map.key;
    header += ",status,grain_id,reference_id\n";
    write(header);
    return 0;
  }

  void writeBlock(const ScanResults& block) override {
    const auto& maps = mapTable();
    // One text for the block, grown in place (about 30 bytes per column and point).
    std::string& text = text_;
    text.clear();
    text.reserve(static_cast<size_t>(block.size()) * (maps.size() + 5) * 26);
    for (int64_t i = 0; i < block.size(); ++i) {
      const int64_t point = block.firstPoint() + i;
      appendInteger(text, block.grid().rowOf(point));
      text += ',';
      appendInteger(text, block.grid().columnOf(point));
      for (const MapDescriptor& map : maps) {
        text += ',';
        appendDouble(text, map.value(block, i));
      }
      text += ',';
      appendText(text, pointStatusName(block.status[static_cast<size_t>(i)]));
      text += ',';
      appendInteger(text, block.grainId[static_cast<size_t>(i)]);
      text += ',';
      appendInteger(text, block.referenceId[static_cast<size_t>(i)]);
      text += '\n';
    }
    write(text);
  }

  void finish() override {
    if (!file_) return;
    const int closed = std::fclose(file_);
    file_ = nullptr;
    if (closed != 0) fail("cannot complete");
  }

 private:
  void write(const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size() || std::fflush(file_) != 0)
      fail("cannot write");
  }

  [[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string(what) + " " + path_ + ": " + std::strerror(errno));
  }

  std::string path_;
  std::string text_;  // the lines of the block being written
  FILE* file_ = nullptr;
};

}  // namespace

std::unique_ptr<ResultsWriter> makeCsvWriter() { return std::make_unique<CsvWriter>(); }

}  // namespace hrstrain
