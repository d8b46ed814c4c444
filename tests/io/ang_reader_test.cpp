// .ang reader: vendor-written files (EbsdLib test data) and small hand-written fixtures.
#include "io/ang_reader.h"

#include <gtest/gtest.h>

#include "io_test_paths.h"

namespace hrstrain {
namespace {

using io_test::fixture;
using io_test::vendorFile;

// Reads .ang files through readAngFile and compares the resulting IndexingData with values known
// from the files. The tests cover three outcomes: a plain read, a read that succeeds but reports
// something in the warnings, and a refusal whose reason names file, line and field. This helper
// finds a point by its place on the grid, because the order of rows in a file may differ from grid
// order. It does no bounds check, so row and column must lie inside the grid that was read.
const PointIndexing& at(const IndexingData& d, int row, int column) {
  return d.points[static_cast<size_t>(d.grid.pointIndex(row, column))];
}

TEST(AngReader, ReadsTheHeaderAndUnindexedPointsOfAVendorFile) {
  IndexingData d;
  std::string reason, warnings;
  // ASSERT ends the test if the file cannot be read, since the checks after it would look into
  // empty lists.
  ASSERT_TRUE(readAngFile(vendorFile("Test_1.ang"), &d, &reason, &warnings)) << reason;
  EXPECT_TRUE(warnings.empty()) << warnings;
  EXPECT_EQ(d.grid.rows, 4);
  EXPECT_EQ(d.grid.columns, 40);
  EXPECT_DOUBLE_EQ(d.grid.stepX, 0.25);
  EXPECT_DOUBLE_EQ(d.grid.stepY, 0.25);
  EXPECT_FALSE(d.hexagonalGrid);
  EXPECT_DOUBLE_EQ(d.workingDistanceMm, 5.0);
  // Has to hold before phases[0] is read below.
  ASSERT_EQ(d.phases.size(), 1u);
  EXPECT_EQ(d.phases[0].id, 1);
  EXPECT_EQ(d.phases[0].name, "Nickel");
  EXPECT_EQ(d.phases[0].symmetry, CrystalSymmetry::Cubic);
  EXPECT_DOUBLE_EQ(d.phases[0].latticeA, 3.52);
  // Header x* 0.3723, y* 0.6893, z* 0.9701: y counted from the top is 1 - 0.6893.
  EXPECT_NEAR(d.patternCentre.x, 0.3723, 1e-12);
  // No pattern size is passed here, and z comes through unchanged while y is only flipped. The
  // next test shows how the size of the screen enters.
  EXPECT_NEAR(d.patternCentre.y, 0.3107, 1e-12);
  EXPECT_NEAR(d.patternCentre.z, 0.9701, 1e-12);
  EXPECT_NE(d.patternCentreNote.find("x* 0.3723, y* 0.6893, z* 0.9701"), std::string::npos)
      << d.patternCentreNote;
  // 4 rows of 40 points.
  ASSERT_EQ(d.points.size(), 160u);
  for (const PointIndexing& p : d.points) EXPECT_EQ(p.status, IndexingStatus::NotIndexed);
  EXPECT_FLOAT_EQ(at(d, 0, 0).confidence, -1.0f);
}

TEST(AngReader, PortraitScreenSizeChangesTheConvertedCentre) {
  IndexingData d;
  std::string reason;
  AngReadOptions options;
  // The header values are fractions of the 480 pixel width, while the expected centre is in
  // fractions of the 640 pixel height. For y, 0.6893 * 480 = 330.864 pixels from the bottom is
  // 309.136 from the top, and divided by 640 that gives 0.483025.
  options.patternWidth = 480;
  options.patternHeight = 640;
  // Warnings are not wanted here, so a null pointer is passed for them to reach the options
  // argument.
  ASSERT_TRUE(readAngFile(vendorFile("Test_1.ang"), &d, &reason, nullptr, options)) << reason;
  EXPECT_NEAR(d.patternCentre.y, 0.483025, 1e-12);  // (640 - 0.6893 * 480) / 640
  EXPECT_NEAR(d.patternCentre.z, 0.727575, 1e-12);  // 0.9701 * 480 / 640
}

// Rows 112-115 of the vendor file come before rows 108-111 (see the cut script); each row
// must land on its own grid point whatever the order. Phase 0 in this single-phase file is the
// file's phase 1.
TEST(AngReader, PlacesOutOfOrderRowsByTheirPosition) {
  IndexingData d;
  std::string reason, warnings;
  ASSERT_TRUE(readAngFile(vendorFile("Out_Of_Order_cut.ang"), &d, &reason, &warnings)) << reason;
  EXPECT_TRUE(warnings.empty()) << warnings;
  // The grid size is asserted first because at() would read out of range on a smaller grid.
  ASSERT_EQ(d.grid.rows, 8);
  ASSERT_EQ(d.grid.columns, 10);
  for (const PointIndexing& p : d.points) {
    EXPECT_EQ(p.status, IndexingStatus::Indexed);
    EXPECT_EQ(p.phase, 1);
  }
  // First data line: x 0, y 1.0 -> row 4, column 0.
  EXPECT_DOUBLE_EQ(at(d, 4, 0).phi1, 4.25933);
  EXPECT_DOUBLE_EQ(at(d, 4, 0).Phi, 1.83761);
  EXPECT_DOUBLE_EQ(at(d, 4, 0).phi2, 4.52365);
  EXPECT_FLOAT_EQ(at(d, 4, 0).quality, 194.9f);
  EXPECT_FLOAT_EQ(at(d, 4, 0).confidence, 0.857f);
  // Data line 41: x 0, y 0 -> row 0, column 0; data line 80: x 2.25, y 0.75 -> row 3, col 9.
  EXPECT_DOUBLE_EQ(at(d, 0, 0).phi1, 5.87299);
  EXPECT_DOUBLE_EQ(at(d, 0, 0).phi2, 0.26824);
  EXPECT_DOUBLE_EQ(at(d, 3, 9).phi1, 4.80789);
  // A confidence of 0 still counts as indexed, as the loop above expects for each point of this
  // file. The value -1 is the one that marks a point without a solution.
  EXPECT_FLOAT_EQ(at(d, 3, 9).confidence, 0.0f);
}

// small.ang (written by hand in write_io_fixtures.py): one point of each status, and the same
// file with decimal commas must read identically.
TEST(AngReader, GivesEachPointItsStatusWithDecimalPointsOrCommas) {
  for (const char* name : {"small.ang", "small_comma.ang"}) {
    SCOPED_TRACE(name);
    // Declared inside the loop, so the second file cannot pass on values left over from the first.
    IndexingData d;
    std::string reason, warnings;
    ASSERT_TRUE(readAngFile(fixture(name), &d, &reason, &warnings)) << reason;
    EXPECT_DOUBLE_EQ(d.grid.stepX, 0.5);
    EXPECT_DOUBLE_EQ(d.workingDistanceMm, 15.0);
    EXPECT_DOUBLE_EQ(d.sampleTiltDegrees, 70.0);
    EXPECT_DOUBLE_EQ(d.detectorTiltDegrees, 10.0);
    // at() throws if no phase was read, where operator[] would have undefined behaviour.
    EXPECT_DOUBLE_EQ(d.phases.at(0).latticeA, 5.431);
    EXPECT_NEAR(d.patternCentre.y, 0.6, 1e-12);
    EXPECT_EQ(at(d, 0, 0).status, IndexingStatus::Indexed);
    EXPECT_DOUBLE_EQ(at(d, 0, 0).phi1, 1.0);
    EXPECT_DOUBLE_EQ(at(d, 0, 0).Phi, 0.5);
    EXPECT_DOUBLE_EQ(at(d, 0, 0).phi2, 2.0);
    EXPECT_FLOAT_EQ(at(d, 0, 0).confidence, 0.9f);
    // Beyond a full turn of 2 pi, about 6.283. The row is kept and marked instead of the file
    // being refused.
    EXPECT_EQ(at(d, 0, 1).status, IndexingStatus::BadValue);    // phi1 = 7.5 rad
    // This point and the next are the two ways a file marks a point without a solution: by its
    // confidence or by its Euler angles.
    EXPECT_EQ(at(d, 0, 2).status, IndexingStatus::NotIndexed);  // CI = -1
    EXPECT_EQ(at(d, 1, 0).status, IndexingStatus::NotIndexed);  // Euler 4 pi
    EXPECT_EQ(at(d, 1, 1).status, IndexingStatus::Indexed);
    EXPECT_DOUBLE_EQ(at(d, 1, 1).phi2, 0.3);
    EXPECT_EQ(at(d, 1, 2).status, IndexingStatus::OutsideScan);  // no row in the file
    // The file has rows for 5 of the 2 x 3 points. The missing one is reported in the warnings and
    // does not make the read fail.
    EXPECT_NE(warnings.find("holds 5 of the 6 points"), std::string::npos) << warnings;
    EXPECT_NE(warnings.find("row 1, column 2"), std::string::npos) << warnings;
  }
}

TEST(AngReader, LeavesOutALastRowCutInTheMiddle) {
  IndexingData d;
  std::string reason, warnings;
  ASSERT_TRUE(readAngFile(fixture("small_cut.ang"), &d, &reason, &warnings)) << reason;
  // Point (1, 1) was read although (1, 0) was cut, so the cut last line of the file is not the
  // last point of the grid. The loss falls on the point whose line was damaged.
  EXPECT_EQ(at(d, 1, 1).status, IndexingStatus::Indexed);
  EXPECT_EQ(at(d, 0, 2).status, IndexingStatus::NotIndexed);
  EXPECT_EQ(at(d, 1, 0).status, IndexingStatus::OutsideScan);  // its row was cut
  EXPECT_NE(warnings.find("small_cut.ang' line 26 (the last) is cut short and was not read"),
            std::string::npos)
      << warnings;
  // Two points are without a row: (1, 0), whose line was cut, and one more that has none in the
  // file.
  EXPECT_NE(warnings.find("holds 4 of the 6 points"), std::string::npos) << warnings;
}

TEST(AngReader, AShortVendorFileLeavesTheRestOutsideTheScan) {
  IndexingData d;
  std::string reason, warnings;
  ASSERT_TRUE(readAngFile(vendorFile("ShortFile.ang"), &d, &reason, &warnings)) << reason;
  EXPECT_EQ(d.grid.pointCount(), 160);
  // 88 points fill rows 0 and 1 with 40 each and leave 8 for row 2, so column 7 is the last one
  // read.
  EXPECT_EQ(at(d, 2, 7).status, IndexingStatus::NotIndexed);  // the last row of the file
  EXPECT_EQ(at(d, 2, 8).status, IndexingStatus::OutsideScan);
  EXPECT_EQ(at(d, 3, 39).status, IndexingStatus::OutsideScan);
  EXPECT_NE(warnings.find("ShortFile.ang' holds 88 of the 160 points"), std::string::npos)
      << warnings;
  // The 32 remaining points of row 2 and the 40 of row 3.
  EXPECT_NE(warnings.find("72 missing points"), std::string::npos) << warnings;
}

TEST(AngReader, ReadsAFileWithoutGridLineAsSquareAndSaysSo) {
  IndexingData d;
  std::string reason, warnings;
  ASSERT_TRUE(readAngFile(vendorFile("GridMissing.ang"), &d, &reason, &warnings)) << reason;
  // Without the header line the shape of the grid is an assumption, so the read succeeds but the
  // warning has to say what was assumed.
  EXPECT_FALSE(d.hexagonalGrid);
  EXPECT_EQ(d.grid.pointCount(), 160);
  EXPECT_EQ(d.points[159].status, IndexingStatus::NotIndexed);
  EXPECT_NE(warnings.find("GridMissing.ang' has no GRID header line: read as a square grid"),
            std::string::npos)
      << warnings;
}

TEST(AngReader, FlagsAHexagonalGrid) {
  IndexingData d;
  std::string reason;
  ASSERT_TRUE(readAngFile(vendorFile("HexHeader.ang"), &d, &reason)) << reason;
  // The reader accepts a hexagonal grid and only sets the flag. Segmentation is where such a map
  // is refused, with a reason that names the grid.
  EXPECT_TRUE(d.hexagonalGrid);
  EXPECT_EQ(d.grid.rows, 4);
  EXPECT_EQ(d.grid.columns, 40);
}

TEST(AngReader, RefusesBrokenFilesNamingFileLineAndField) {
  struct Case {
    std::string path;
    std::vector<std::string> words;
  };
  // Between them the cases cover missing header keys, a field that is not a number, a text file
  // that is not .ang at all and a path that cannot be read. For the unrelated text file the reason
  // quotes how it begins, so the user can recognise what was opened.
  const Case cases[] = {
      {vendorFile("MissingHeader_1.ang"),
       {"MissingHeader_1.ang' has no XSTEP, YSTEP, NCOLS_ODD, NCOLS_EVEN, NROWS"}},
      {fixture("bad_number.ang"), {"bad_number.ang' line 24, field CI", "'0.8q0' is not a number"}},
      {fixture("notes.ang"), {"notes.ang' is not an EDAX .ang file", "text beginning 'phi1"}},
      {fixture("does_not_exist.ang"), {"does_not_exist.ang' cannot be read"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    IndexingData d;
    std::string reason;
    EXPECT_FALSE(readAngFile(c.path, &d, &reason));
    // Each fragment is looked up separately, so the wording between them can change without
    // breaking the test.
    for (const std::string& w : c.words) EXPECT_NE(reason.find(w), std::string::npos) << reason;
  }
}

}  // namespace
}  // namespace hrstrain
