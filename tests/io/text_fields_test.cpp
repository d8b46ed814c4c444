// Lines of a file read block by block are the lines of the whole text split in memory.
#include "io/text_fields.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hrstrain {
namespace {

class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "hrstrain-lines-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Every kind of line end, at every position against the block edges (blocks of 1 byte up to more
// than the file): empty lines, CR LF split over two blocks, a lone CR, a last line with and
// without its end, a file of line ends only, an empty file, a line longer than a block.
TEST(LineReader, GivesTheLinesOfSplitLinesForEveryBlockSize) {
  const std::vector<std::string> texts = {
      "",
      "\n",
      "\r\n\r\n",
      "\r\r\n\n\r",
      "# header\r\n 1.0 2.0 3.0\r\n 4.0 5.0 6.0\r\n",
      "a\nb\rc\r\nd",
      "line one\n\nline three\r",
      "x\r",
      std::string(37, 'z') + "\r\n" + std::string(5, 'y') + "\n" + std::string(40, 'w'),
  };
  TempDir dir;
  const std::string path = dir.path() + "/lines.txt";
  for (size_t t = 0; t < texts.size(); ++t) {
    {
      std::ofstream out(path, std::ios::binary);
      out << texts[t];
    }
    const std::vector<std::string_view> expected = io_text::splitLines(texts[t]);
    const bool endsWithLineEnd =
        !texts[t].empty() && (texts[t].back() == '\n' || texts[t].back() == '\r');
    for (size_t block : {1, 2, 3, 7, 64, 1 << 20}) {
      SCOPED_TRACE("text " + std::to_string(t) + ", blocks of " + std::to_string(block));
      io_text::LineReader reader(block);
      std::string reason;
      ASSERT_TRUE(reader.open(path, &reason)) << reason;
      std::vector<std::string> got;
      std::string_view line;
      while (reader.next(&line)) {
        got.emplace_back(line);
        EXPECT_EQ(reader.lineNumber(), static_cast<int64_t>(got.size()));
        const bool last = got.size() == expected.size();
        EXPECT_EQ(reader.lineEnded(), !last || endsWithLineEnd);
      }
      EXPECT_TRUE(reader.error().empty()) << reader.error();
      ASSERT_EQ(got.size(), expected.size());
      for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "line " << i;
      EXPECT_FALSE(reader.next(&line));  // stays at the end
    }
  }
}

TEST(LineReader, NamesTheFileThatCannotBeRead) {
  TempDir dir;
  io_text::LineReader missing;
  std::string reason;
  EXPECT_FALSE(missing.open(dir.path() + "/none.ang", &reason));
  EXPECT_NE(reason.find("none.ang' cannot be read: No such file or directory"), std::string::npos)
      << reason;
  io_text::LineReader directory;
  ASSERT_TRUE(directory.open(dir.path(), &reason));
  std::string_view line;
  EXPECT_FALSE(directory.next(&line));
  EXPECT_NE(directory.error().find("' cannot be read: it is a directory"), std::string::npos)
      << directory.error();
}

}  // namespace
}  // namespace hrstrain
