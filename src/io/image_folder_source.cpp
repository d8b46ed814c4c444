#include "io/image_folder_source.h"

#include <charconv>
#include <cstdint>
#include <utility>

#include "io/image_file.h"

namespace hrstrain {
namespace {

// Appends the decimal text of value (digits, a minus sign only when negative) to text.
void appendDecimal(std::string& text, int64_t value) {
  char digits[24];
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
  text.append(digits, end.ptr);
}

}  // namespace

ImageFolderSource::ImageFolderSource(std::string patternDirectory, std::string prefix,
                                     std::string separator, std::string extension,
                                     const ScanGrid& grid, int patternWidth, int patternHeight)
    : directory_(std::move(patternDirectory)),
      prefix_(std::move(prefix)),
      separator_(std::move(separator)),
      extension_(std::move(extension)),
      grid_(grid),
      width_(patternWidth),
      height_(patternHeight) {}

void ImageFolderSource::appendFileName(int row, int column, std::string& name) const {
  name += directory_;
  name += prefix_;
  appendDecimal(name, row);
  name += separator_;
  appendDecimal(name, column);
  name += extension_;
}

std::string ImageFolderSource::fileName(int row, int column) const {
  std::string name;
  appendFileName(row, column, name);
  return name;
}

bool ImageFolderSource::readPattern(int row, int column, cv::Mat& raw,
                                    std::string* reason) const {
  // One name buffer per thread: it grows to the longest name once and is reused after that.
  thread_local std::string path;
  path.clear();
  appendFileName(row, column, path);
  return readPatternFile(path, raw, reason);
}

void ImageFolderSource::describePattern(int row, int column, std::string& label) const {
  label += "pattern '";
  appendFileName(row, column, label);
  label += '\'';
}

std::unique_ptr<PatternSource> openImageFolder(const ImageFolderLayout& layout,
                                               const std::string& sizeFrom,
                                               std::string* message) {
  if (layout.grid.rows < 1 || layout.grid.columns < 1) {
    *message = "an image folder has no grid of its own: [scan] rows and columns must be given";
    return nullptr;
  }
  std::string directory = layout.directory;
  if (!directory.empty() && directory.back() != '/') directory += '/';
  const std::string probe =
      sizeFrom.empty() ? ImageFolderSource(directory, layout.filePrefix, layout.indexSeparator,
                                           layout.fileExtension, layout.grid, 0, 0)
                             .fileName(0, 0)
                       : sizeFrom;
  cv::Mat raw;
  std::string reason;
  if (!readPatternFile(probe, raw, &reason)) {
    *message = "pattern '" + probe + "' " + reason;
    return nullptr;
  }
  return std::make_unique<ImageFolderSource>(directory, layout.filePrefix, layout.indexSeparator,
                                             layout.fileExtension, layout.grid, raw.cols,
                                             raw.rows);
}

}  // namespace hrstrain
