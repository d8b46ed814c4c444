// UP1/UP2 and NORDIF pattern sources, read against files laid out byte by byte from the
// documented offsets by tests/io/fixtures/write_io_fixtures.py. Pixel values are the script's
// formulas of (point, row, column), so every pixel of every pattern is checked.
#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "io/nordif_source.h"
#include "io/up_source.h"
#include "io_test_paths.h"

namespace hrstrain {
namespace {

using io_test::fixture;

int up2Value(int point, int r, int c) { return 1000 * point + 10 * r + c; }
int u8Value(int point, int r, int c) { return (17 * point + 7 * r + c) % 256; }

// Number of pixels of point's pattern that differ from value(point, r, c).
template <typename Pixel, typename Value>
int wrongPixels(const cv::Mat& raw, int point, Value value) {
  int wrong = 0;
  for (int r = 0; r < raw.rows; ++r)
    for (int c = 0; c < raw.cols; ++c)
      if (raw.at<Pixel>(r, c) != value(point, r, c)) ++wrong;
  return wrong;
}

TEST(UpSource, ReadsEveryPixelOfAVersion3Up2File) {
  const std::string path = fixture("scan_v3.up2");
  std::string reason, warnings;
  auto source = openUpFile(path, SourceOptions(), &reason, &warnings);
  ASSERT_TRUE(source) << reason;
  EXPECT_TRUE(warnings.empty()) << warnings;
  const ScanGrid grid = source->grid();
  EXPECT_EQ(grid.rows, 3);
  EXPECT_EQ(grid.columns, 4);
  EXPECT_DOUBLE_EQ(grid.stepX, 0.5);
  EXPECT_DOUBLE_EQ(grid.stepY, 0.75);
  EXPECT_EQ(source->patternWidth(), 6);
  EXPECT_EQ(source->patternHeight(), 5);
  cv::Mat raw;
  for (int row = 0; row < 3; ++row)
    for (int col = 0; col < 4; ++col) {
      ASSERT_TRUE(source->readPattern(row, col, raw, &reason)) << reason;
      ASSERT_EQ(raw.type(), CV_16UC1);
      ASSERT_EQ(raw.cols, 6);
      ASSERT_EQ(raw.rows, 5);
      EXPECT_EQ(wrongPixels<uint16_t>(raw, row * 4 + col, up2Value), 0) << row << ", " << col;
    }
  // The storage of a Mat of the right size and type is reused.
  const uchar* storage = raw.data;
  ASSERT_TRUE(source->readPattern(0, 1, raw, &reason));
  EXPECT_EQ(raw.data, storage);
  std::string label = "see ";
  source->describePattern(1, 2, label);
  EXPECT_EQ(label, "see pattern 6 of '" + path + "'");
  EXPECT_FALSE(source->readPattern(3, 0, raw, &reason));
  EXPECT_NE(reason.find("does not exist"), std::string::npos) << reason;
}

TEST(UpSource, ConcurrentReadsGetTheirOwnPatterns) {
  std::string reason;
  auto source = openUpFile(fixture("scan_v3.up2"), SourceOptions(), &reason);
  ASSERT_TRUE(source) << reason;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      cv::Mat raw;
      for (int round = 0; round < 200; ++round)
        for (int k = 0; k < 12; ++k) {
          const int point = (k + 5 * t + round) % 12;
          if (!source->readPattern(point / 4, point % 4, raw, nullptr) ||
              wrongPixels<uint16_t>(raw, point, up2Value) != 0)
            ++failures;
        }
    });
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(UpSource, AFileCutShortOpensAndNamesTheMissingPatterns) {
  std::string reason, warnings;
  auto source = openUpFile(fixture("scan_v3_cut.up2"), SourceOptions(), &reason, &warnings);
  ASSERT_TRUE(source) << reason;
  EXPECT_NE(warnings.find("holds 7 of the 12 patterns"), std::string::npos) << warnings;
  cv::Mat raw;
  ASSERT_TRUE(source->readPattern(1, 2, raw, &reason)) << reason;  // point 6: the last whole one
  EXPECT_EQ(wrongPixels<uint16_t>(raw, 6, up2Value), 0);
  EXPECT_FALSE(source->readPattern(1, 3, raw, &reason));  // point 7: only half written
  EXPECT_EQ(reason, "is missing: the file holds 7 of 12 patterns");
}

TEST(UpSource, Reads8BitFilesOfVersion1AndLater) {
  std::string reason, warnings;
  // Version 4 with the first pattern at byte 48: the header's offset is honoured.
  auto v4 = openUpFile(fixture("scan_v4_offset.up1"), SourceOptions(), &reason);
  ASSERT_TRUE(v4) << reason;
  EXPECT_EQ(v4->grid().rows, 2);
  EXPECT_EQ(v4->grid().columns, 3);
  cv::Mat raw;
  for (int point = 0; point < 6; ++point) {
    ASSERT_TRUE(v4->readPattern(point / 3, point % 3, raw, &reason)) << reason;
    ASSERT_EQ(raw.type(), CV_8UC1);
    EXPECT_EQ(wrongPixels<uint8_t>(raw, point, u8Value), 0) << point;
  }
  // Version 1 holds no grid: it comes from the indexing file.
  SourceOptions options;
  options.gridHint.rows = 2;
  options.gridHint.columns = 3;
  options.gridHint.stepX = 0.2;
  auto v1 = openUpFile(fixture("scan_v1.up1"), options, &reason, &warnings);
  ASSERT_TRUE(v1) << reason;
  EXPECT_TRUE(warnings.empty()) << warnings;
  EXPECT_DOUBLE_EQ(v1->grid().stepX, 0.2);
  for (int point = 0; point < 6; ++point) {
    ASSERT_TRUE(v1->readPattern(point / 3, point % 3, raw, &reason)) << reason;
    EXPECT_EQ(wrongPixels<uint8_t>(raw, point, u8Value), 0) << point;
  }
  // A larger grid than the file holds: the rest is missing, the file still opens.
  options.gridHint.rows = 3;
  auto v1Short = openUpFile(fixture("scan_v1.up1"), options, &reason, &warnings);
  ASSERT_TRUE(v1Short) << reason;
  EXPECT_NE(warnings.find("holds 6 of the 9 patterns"), std::string::npos) << warnings;
  EXPECT_FALSE(v1Short->readPattern(2, 0, raw, &reason));
  EXPECT_EQ(reason, "is missing: the file holds 6 of 9 patterns");
}

TEST(UpSource, RefusesWhatItCannotReadNamingTheFileAndTheCause) {
  struct Case {
    std::string path;
    bool foreignGrid;  // pass a grid hint of 4 rows x 3 columns
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {fixture("scan_v2.up2"), false, {"scan_v2.up2' is a version 2 EDAX pattern file"}},
      {fixture("scan_hex.up2"), false, {"scan_hex.up2' holds a scan on a hexagonal grid"}},
      {fixture("image.up2"),
       false,
       {"image.up2' is not an EDAX UP2 pattern file", "version 1196314761", "a PNG image"}},
      {fixture("scan_v1.up1"), false, {"scan_v1.up1' is a version 1", "grid must come from"}},
      {fixture("scan_v3.up2"),
       true,
       {"holds a scan of 3 rows x 4 columns, but the indexing data has 4 rows x 3"}},
      {fixture("small.ang"), false, {"small.ang': the bit depth", "'.ang'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    SourceOptions options;
    if (c.foreignGrid) {
      options.gridHint.rows = 4;
      options.gridHint.columns = 3;
    }
    std::string reason;
    EXPECT_FALSE(openUpFile(c.path, options, &reason));
    for (const std::string& w : c.words) EXPECT_NE(reason.find(w), std::string::npos) << reason;
  }
}

TEST(NordifSource, ReadsPatternsWithTheSizeAndGridOfSettingTxt) {
  const std::string path = fixture("nordif/Pattern.dat");
  std::string reason, warnings;
  auto source = openNordifFile(path, SourceOptions(), &reason, &warnings);
  ASSERT_TRUE(source) << reason;
  EXPECT_TRUE(warnings.empty()) << warnings;
  // "Resolution 8x6" in [Acquisition settings], not the 100x100 of [Calibration settings];
  // "Number of samples 4x3" = 4 columns x 3 rows; "Step size 1.5 <0xB5>m".
  EXPECT_EQ(source->patternWidth(), 8);
  EXPECT_EQ(source->patternHeight(), 6);
  EXPECT_EQ(source->grid().columns, 4);
  EXPECT_EQ(source->grid().rows, 3);
  EXPECT_DOUBLE_EQ(source->grid().stepX, 1.5);
  cv::Mat raw;
  for (int point = 0; point < 12; ++point) {
    ASSERT_TRUE(source->readPattern(point / 4, point % 4, raw, &reason)) << reason;
    ASSERT_EQ(raw.type(), CV_8UC1);
    EXPECT_EQ(wrongPixels<uint8_t>(raw, point, u8Value), 0) << point;
  }
  std::string label;
  source->describePattern(2, 3, label);
  EXPECT_EQ(label, "pattern 11 of '" + path + "'");
}

TEST(NordifSource, FollowsATransposedGridHintAndRefusesAForeignOne) {
  SourceOptions transposed;
  transposed.gridHint.rows = 4;
  transposed.gridHint.columns = 3;
  std::string reason, warnings;
  auto source = openNordifFile(fixture("nordif/Pattern.dat"), transposed, &reason, &warnings);
  ASSERT_TRUE(source) << reason;
  EXPECT_EQ(source->grid().rows, 4);
  EXPECT_EQ(source->grid().columns, 3);
  EXPECT_NE(warnings.find("read as 4 rows x 3 columns"), std::string::npos) << warnings;

  SourceOptions foreign;
  foreign.gridHint.rows = 5;
  foreign.gridHint.columns = 5;
  EXPECT_FALSE(openNordifFile(fixture("nordif/Pattern.dat"), foreign, &reason));
  EXPECT_NE(reason.find("do not belong to the same scan"), std::string::npos) << reason;
}

TEST(NordifSource, AFileCutShortOpensAndABinaryImpostorIsRefused) {
  std::string reason, warnings;
  auto source = openNordifFile(fixture("nordif_cut/Pattern.dat"), SourceOptions(), &reason,
                               &warnings);
  ASSERT_TRUE(source) << reason;
  EXPECT_NE(warnings.find("holds 5 of the 12 patterns"), std::string::npos) << warnings;
  cv::Mat raw;
  ASSERT_TRUE(source->readPattern(1, 0, raw, &reason)) << reason;
  EXPECT_EQ(wrongPixels<uint8_t>(raw, 4, u8Value), 0);
  EXPECT_FALSE(source->readPattern(1, 1, raw, &reason));
  EXPECT_EQ(reason, "is missing: the file holds 5 of 12 patterns");

  EXPECT_FALSE(openNordifFile(fixture("nordif_png/Pattern.dat"), SourceOptions(), &reason));
  EXPECT_NE(reason.find("is not a NORDIF pattern file: it is a PNG image"), std::string::npos)
      << reason;
  EXPECT_FALSE(openNordifFile(fixture("scan_v3.up2"), SourceOptions(), &reason));
  EXPECT_NE(reason.find("needs the NORDIF settings file Setting.txt beside it"),
            std::string::npos)
      << reason;
}


// The instrument's own files (tests/data/nordif-ni): the grid, size and step of Setting.txt, and
// every pixel of every point the file's bytes at the documented place (point k's pattern at byte
// k x 60 x 60, rows of 60 bytes).
TEST(NordifSource, ReadsTheInstrumentsOwnFiles) {
  const std::string path = std::string(HRSTRAIN_TEST_DATA) + "/nordif-ni/Pattern.dat";
  std::string reason, warnings;
  auto source = openNordifFile(path, SourceOptions(), &reason, &warnings);
  ASSERT_TRUE(source) << reason;
  EXPECT_TRUE(warnings.empty()) << warnings;
  EXPECT_EQ(source->patternWidth(), 60);
  EXPECT_EQ(source->patternHeight(), 60);
  EXPECT_EQ(source->grid().rows, 3);
  EXPECT_EQ(source->grid().columns, 3);
  EXPECT_DOUBLE_EQ(source->grid().stepX, 1.5);
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), 9u * 3600u);
  const auto fileValue = [&](int point, int r, int c) {
    return static_cast<uint8_t>(bytes[static_cast<size_t>(point * 3600 + r * 60 + c)]);
  };
  cv::Mat raw;
  for (int point = 0; point < 9; ++point) {
    ASSERT_TRUE(source->readPattern(point / 3, point % 3, raw, &reason)) << reason;
    ASSERT_EQ(raw.type(), CV_8UC1);
    EXPECT_EQ(wrongPixels<uint8_t>(raw, point, fileValue), 0) << "point " << point;
  }
}

}  // namespace
}  // namespace hrstrain
