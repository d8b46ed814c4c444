// The registry picks formats by what the file is and passes the readers' messages on.
#include "io/format_registry.h"

#include <gtest/gtest.h>

#include "io_test_paths.h"

namespace hrstrain {
namespace {

using io_test::fixture;
using io_test::vendorFile;

// Each lookup returns a null pointer when it finds nothing and puts the cause in reason. The
// pointer is therefore asserted before its name is read, since going on with a null one would
// crash the test program.
TEST(FormatRegistry, PicksTheFormatOfEachFile) {
  std::string reason;
  const PatternFormat* up = findPatternFormat(fixture("scan_v3.up2"), "", &reason);
  ASSERT_TRUE(up) << reason;
  EXPECT_STREQ(up->name, "up");
  const PatternFormat* nordif = findPatternFormat(fixture("nordif/Pattern.dat"), "", &reason);
  ASSERT_TRUE(nordif) << reason;
  EXPECT_STREQ(nordif->name, "nordif");
  // A format name given by the caller overrides the file's content: the same scan_v3.up2 that was
  // just found as "up" now gives "nordif". A format found by name is thus no proof that it can
  // read the file.
  const PatternFormat* named = findPatternFormat(fixture("scan_v3.up2"), "nordif", &reason);
  ASSERT_TRUE(named) << reason;
  EXPECT_STREQ(named->name, "nordif");
  const IndexingFormat* ang = findIndexingFormat(vendorFile("Test_1.ang"), &reason);
  ASSERT_TRUE(ang) << reason;
  EXPECT_STREQ(ang->name, "ang");
  const IndexingFormat* ctf = findIndexingFormat(vendorFile("Test_US_1.ctf"), &reason);
  ASSERT_TRUE(ctf) << reason;
  EXPECT_STREQ(ctf->name, "ctf");

  // An unknown name gives null even though this file is recognised when the name is empty, so
  // there is no fallback to detection.
  EXPECT_FALSE(findPatternFormat(fixture("scan_v3.up2"), "tiff-stack", &reason));
  EXPECT_NE(reason.find("'tiff-stack' is not a pattern format"), std::string::npos) << reason;
  EXPECT_FALSE(findIndexingFormat(fixture("nordif/Setting.txt"), &reason));
  EXPECT_NE(reason.find("Setting.txt' is not an indexing file"), std::string::npos) << reason;
}

TEST(FormatRegistry, PassesWarningsOnAndRefusesImpostors) {
  std::string reason;
  IndexingData data;
  const IndexingFormat* ang = findIndexingFormat(vendorFile("ShortFile.ang"), &reason);
  ASSERT_TRUE(ang);
  // A true return can still leave text in reason: here it is a warning about a short file, not a
  // failure.
  ASSERT_TRUE(ang->read(vendorFile("ShortFile.ang"), &data, &reason)) << reason;
  EXPECT_NE(reason.find("holds 88 of the 160 points"), std::string::npos) << reason;
  // The string still holds the warning of the previous read, so this also checks that a read
  // without warnings clears it.
  ASSERT_TRUE(ang->read(vendorFile("Test_1.ang"), &data, &reason)) << reason;
  EXPECT_TRUE(reason.empty()) << reason;

  // Finding a format and opening the file are separate steps: the lookup accepts image.up2, and
  // only open() refuses it.
  const PatternFormat* up = findPatternFormat(fixture("image.up2"), "", &reason);
  ASSERT_TRUE(up);
  EXPECT_FALSE(up->open(fixture("image.up2"), SourceOptions(), &reason));
  EXPECT_NE(reason.find("image.up2' is not an EDAX UP2 pattern file"), std::string::npos)
      << reason;
  EXPECT_FALSE(up->readIndexing);  // the orientations of a UP file are in its .ang file

  const IndexingFormat* ctf = findIndexingFormat(fixture("notes.ctf"), &reason);
  ASSERT_TRUE(ctf);
  EXPECT_FALSE(ctf->read(fixture("notes.ctf"), &data, &reason));
  EXPECT_NE(reason.find("notes.ctf' is not an Oxford .ctf file"), std::string::npos) << reason;
}

}  // namespace
}  // namespace hrstrain
