// Text and raw readers against headers that declare what the file does not hold: grids far
// larger than the bytes present, products that overflow 64 bits, pattern centres off any
// screen, a Pattern.dat without its settings. Each file is a few hundred bytes written here; a
// reader that trusted the header would allocate gigabytes (or overflow) before it noticed.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "io/ang_reader.h"
#include "io/ctf_reader.h"
#include "io/format_registry.h"
#include "io/nordif_source.h"
#include "io/text_fields.h"
#include "io/up_source.h"

namespace hrstrain {
namespace {

namespace fs = std::filesystem;

// A fresh directory (e2e::TempDir) and the files a case writes into it.
class Scratch {
 public:
  std::string write(const std::string& name, const std::string& bytes) const {
    const fs::path file = dir_.path() / name;
    fs::create_directories(file.parent_path());
    e2e::writeFile(file, bytes);
    return file.string();
  }
  const fs::path& path() const { return dir_.path(); }

 private:
  e2e::TempDir dir_;
};

std::string ctfText(const std::string& xCells, const std::string& yCells, int dataRows) {
  std::string text = "Channel Text File\nXCells\t" + xCells + "\nYCells\t" + yCells +
                     "\nXStep\t1\nYStep\t1\nPhases\t1\n"
                     "3.524;3.524;3.524\t90;90;90\tNickel\t11\t225\n"
                     "Phase\tX\tY\tBands\tError\tEuler1\tEuler2\tEuler3\tMAD\tBC\tBS\n";
  // Rows x fastest at their grid places (steps of 1 micrometre).
  const long long columns = std::stoll(xCells);
  for (int i = 0; i < dataRows; ++i)
    text += "1\t" + std::to_string(i % columns) + "\t" + std::to_string(i / columns) +
            "\t8\t0\t10\t20\t30\t0.5\t100\t100\n";
  return text;
}

// The data rows fill a grid of 3 columns row by row.
std::string angText(const std::string& cols, const std::string& rows, int dataRows,
                    const std::string& xStar = "0.5") {
  std::string text = "# x-star " + xStar +
                     "\n# y-star 0.4\n# z-star 0.7\n# Phase 1\n# MaterialName Nickel\n"
                     "# Symmetry 43\n# GRID: SqrGrid\n# XSTEP: 1\n# YSTEP: 1\n# NCOLS_ODD: " +
                     cols + "\n# NCOLS_EVEN: " + cols + "\n# NROWS: " + rows + "\n";
  for (int i = 0; i < dataRows; ++i)
    text += " 0.1 0.2 0.3 " + std::to_string(i % 3) + ".0 " + std::to_string(i / 3) +
            ".0 120.0 0.5 1 900 0.5\n";
  return text;
}

// A version 3 UP2 header (42 bytes: version, width, height, first-pattern offset, a byte, then
// columns, rows, hexagonal flag, steps) and `patterns` patterns of width x height zeros.
std::string up2Bytes(uint32_t width, uint32_t height, uint32_t columns, uint32_t rows,
                     int patterns) {
  std::string bytes(42, '\0');
  auto u32 = [&](size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) bytes[at + k] = static_cast<char>((v >> (8 * k)) & 0xFF);
  };
  auto f64 = [&](size_t at, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int k = 0; k < 8; ++k) bytes[at + k] = static_cast<char>((bits >> (8 * k)) & 0xFF);
  };
  u32(0, 3);
  u32(4, width);
  u32(8, height);
  u32(12, 42);
  u32(17, columns);
  u32(21, rows);
  f64(26, 0.5);
  f64(34, 0.5);
  bytes += std::string(static_cast<size_t>(width) * height * 2 * patterns, '\0');
  return bytes;
}

std::string nordifSettings(const std::string& samples) {
  return "[Acquisition settings]\nResolution\t8x6\tpx\n[Area]\nStep size\t1.5\tum\n"
         "Number of samples\t" + samples + "\t#\n";
}

// What a case's reader said: accepted or not, and the reason or the warnings.
struct Outcome {
  bool accepted = false;
  std::string text;
};

struct Case {
  const char* what;
  // Writes the files into the scratch directory and reads them.
  std::function<Outcome(const Scratch&)> read;
  bool accepted;
  std::vector<std::string> words;  // in the reason (refused) or the warnings (accepted)
};

Outcome readCtf(const std::string& path) {
  IndexingData data;
  Outcome o;
  std::string warnings;
  o.accepted = readCtfFile(path, &data, &o.text, &warnings);
  if (o.accepted) o.text = warnings;
  return o;
}

Outcome readAng(const std::string& path) {
  IndexingData data;
  Outcome o;
  std::string warnings;
  o.accepted = readAngFile(path, &data, &o.text, &warnings);
  if (o.accepted) o.text = warnings + "|" + data.patternCentreNote;
  return o;
}

Outcome openNordif(const Scratch& s, const std::string& samples, int patterns) {
  s.write("Setting.txt", nordifSettings(samples));
  const std::string path = s.write("Pattern.dat", std::string(48 * patterns, '\0'));
  Outcome o;
  std::string warnings;
  o.accepted = openNordifFile(path, SourceOptions(), &o.text, &warnings) != nullptr;
  if (o.accepted) o.text = warnings;
  return o;
}

Outcome openUp2(const Scratch& s, uint32_t columns, uint32_t rows, int patterns) {
  const std::string path = s.write("scan.up2", up2Bytes(6, 5, columns, rows, patterns));
  Outcome o;
  std::string warnings;
  o.accepted = openUpFile(path, SourceOptions(), &o.text, &warnings) != nullptr;
  if (o.accepted) o.text = warnings;
  return o;
}

TEST(HostileHeaders, GridsTheFileCannotHoldAreRefusedWithBothFigures) {
  const Case cases[] = {
      // An 800-byte .ctf declaring 2e7 points (a reader that believed it made 2 GB of points).
      {"ctf declaring 2e7 points",
       [](const Scratch& s) { return readCtf(s.write("big.ctf", ctfText("5000", "4000", 1))); },
       false,
       {"big.ctf': XCells x YCells = 5000 x 4000 = 20000000 points", "bytes can hold at most",
        "does not describe this file"}},
      // Short of the header by fewer than 65536 points: a file cut short, read with a warning.
      {"ctf cut short",
       [](const Scratch& s) { return readCtf(s.write("cut.ctf", ctfText("300", "200", 2))); },
       true,
       {"holds 2 of the 60000 points"}},
      // Headers that grow with the file: held line by line, or phase by phase, they took tens
      // of times the file's size.
      {"ctf without a column line",
       [](const Scratch& s) {
         return readCtf(s.write("endless.ctf", "Channel Text File\n" + std::string(5000, '\n')));
       },
       false,
       {"endless.ctf' has no column line", "in its first 4096 lines"}},
      {"ang of 1001 phases",
       [](const Scratch& s) {
         std::string text;
         for (int i = 1; i <= 1001; ++i) text += "# Phase " + std::to_string(i) + "\n";
         return readAng(s.write("phases.ang", text + angText("3", "2", 6)));
       },
       false,
       {"phases.ang' line 1001, header field 'Phase': more than 1000 phases"}},
      // A wrong XCells re-lays every row: the rows' own X and Y show it.
      {"ctf whose XCells is not the data's",
       [](const Scratch& s) {
         std::string text = ctfText("5", "3", 0);
         for (int i = 0; i < 12; ++i)
           text += "1\t" + std::to_string(i % 4) + "\t" + std::to_string(i / 4) +
                   "\t8\t0\t10\t20\t30\t0.5\t100\t100\n";
         return readCtf(s.write("relaid.ctf", text));
       },
       false,
       {"relaid.ctf' line 13: data row 5 lies at X '0', Y '1' micrometres, but the header's "
        "grid (XCells 5, XStep '1', YStep '1') puts it at row 0, column 4, X 4, Y 0"}},
      {"ang declaring 2e9 points",
       [](const Scratch& s) { return readAng(s.write("big.ang", angText("40000", "50000", 1))); },
       false,
       {"big.ang': the header gives 50000 rows (NROWS) of 40000 and 40000 points",
        "2000000000 data rows", "does not describe this file"}},
      // NROWS x NCOLS beyond 64 bits: refused, not wrapped round to a small grid.
      {"ang grid overflowing 64 bits",
       [](const Scratch& s) {
         return readAng(s.write("wrap.ang", angText("4611686018427387904", "4", 1)));
       },
       false,
       {"wrap.ang': the header gives 4 x 4611686018427387904 points, more than this program"}},
      {"ang cut short",
       [](const Scratch& s) { return readAng(s.write("cut.ang", angText("3", "2", 5))); },
       true,
       {"holds 5 of the 6 points"}},
      // A pattern centre off any screen is not used, and the note says why.
      {"ang pattern centre 1e30",
       [](const Scratch& s) {
         return readAng(s.write("pc.ang", angText("3", "2", 6, "1e30")));
       },
       true,
       {"x* 1e+30, y* 0.4, z* 0.7", "not used"}},
      // A position far off the grid: named in the refusal without an out-of-range cast.
      {"ang point at x = 1e300",
       [](const Scratch& s) {
         return readAng(s.write("far.ang", angText("3", "2", 0) +
                                               " 0.1 0.2 0.3 1e300 0.0 120.0 0.5 1 900 0.5\n"));
       },
       false,
       {"far.ang' line 13: the point at x '1e300', y '0.0' micrometres (row 0, column 1e+300) "
        "lies outside the header's grid"}},
      // "4 x 2^62" wrapped to 0 in 64 bits and passed the size check.
      {"nordif samples overflowing 64 bits",
       [](const Scratch& s) { return openNordif(s, "4611686018427387904x4", 12); },
       false,
       {"Setting.txt' line 5, [Area] Number of samples", "is not a grid size"}},
      {"nordif grid of 4e8 points, 12 patterns",
       [](const Scratch& s) { return openNordif(s, "20000x20000", 12); },
       false,
       {"Pattern.dat': its scan grid has 400000000 points but the file holds 12 patterns"}},
      {"nordif grid with no pattern",
       [](const Scratch& s) { return openNordif(s, "4x3", 0); },
       false,
       {"holds 0 patterns: there is nothing to map"}},
      {"nordif cut short",
       [](const Scratch& s) { return openNordif(s, "4x3", 5); },
       true,
       {"holds 5 of the 12 patterns"}},
      {"up2 grid of about 2^31 points, 12 patterns",
       [](const Scratch& s) { return openUp2(s, 46341, 46340, 12); },
       false,
       {"scan.up2': its scan grid has 2147441940 points but the file holds 12 patterns"}},
      {"up2 cut short",
       [](const Scratch& s) { return openUp2(s, 4, 3, 7); },
       true,
       {"holds 7 of the 12 patterns"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch scratch;
    const Outcome o = c.read(scratch);
    EXPECT_EQ(o.accepted, c.accepted) << o.text;
    for (const std::string& w : c.words) EXPECT_NE(o.text.find(w), std::string::npos) << o.text;
  }
}

TEST(HostileHeaders, MissingCompanionsAndDirectoriesAreNamedForWhatTheyAre) {
  Scratch s;
  // Pattern.dat alone: recognised as NORDIF's, and the refusal names the missing Setting.txt
  // (not "binary data beginning ...").
  const std::string dat = s.write("alone/Pattern.dat", std::string(480, 'Z'));
  std::string reason;
  const PatternFormat* format = findPatternFormat(dat, "", &reason);
  ASSERT_NE(format, nullptr) << reason;
  EXPECT_STREQ(format->name, "nordif");
  EXPECT_EQ(format->open(dat, SourceOptions(), &reason), nullptr);
  EXPECT_NE(reason.find("needs the NORDIF settings file Setting.txt"), std::string::npos)
      << reason;
  EXPECT_NE(reason.find("alone/Setting.txt' cannot be read"), std::string::npos) << reason;
  // Another .dat without settings stays unrecognised, described by its bytes.
  const std::string other = s.write("other.dat", std::string(16, 'Z'));
  EXPECT_EQ(findPatternFormat(other, "", &reason), nullptr);
  EXPECT_NE(reason.find("text beginning 'ZZZZ"), std::string::npos) << reason;
  // A directory is a directory, not "an empty file".
  EXPECT_EQ(io_text::describeContent(s.path().string()), "a directory");
  EXPECT_EQ(findPatternFormat(s.path().string(), "", &reason), nullptr);
  EXPECT_NE(reason.find("it is a directory"), std::string::npos) << reason;
}

TEST(HostileHeaders, GridProductsAreCheckedWithoutOverflow) {
  struct Product {
    int64_t rows, columns;
    bool fits;
  };
  const Product products[] = {
      {1, 1, true},
      {46340, 46341, true},            // 2147441940 <= 2^31 - 1
      {46341, 46341, false},           // 2147488281
      {2147483647, 1, true},
      {4, int64_t{1} << 62, false},    // wraps to 0 in 64 bits
      {int64_t{1} << 32, int64_t{1} << 32, false},
      {0, 5, false},
      {-3, -4, false},                 // positive product of two negatives
  };
  for (const Product& p : products) {
    int64_t points = -1;
    EXPECT_EQ(io_text::gridPoints(p.rows, p.columns, &points), p.fits)
        << p.rows << " x " << p.columns;
    if (p.fits) EXPECT_EQ(points, p.rows * p.columns);
  }
}

}  // namespace
}  // namespace hrstrain
