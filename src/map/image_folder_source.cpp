#include "map/image_folder_source.h"

#include "correlation/preprocess.h"

namespace hrstrain {
namespace {

class ImageFolderSource : public PatternSource {
 public:
  ImageFolderSource(ImageFolderLayout layout, int width, int height)
      : layout_(std::move(layout)), width_(width), height_(height) {}

  ScanGrid grid() const override { return layout_.grid; }
  int patternWidth() const override { return width_; }
  int patternHeight() const override { return height_; }

  bool readPattern(int row, int column, cv::Mat& raw, std::string* reason) const override {
    // The name is built in storage each thread keeps, so that it allocates only while the
    // names still grow.
    thread_local std::string path;
    path.clear();
    appendFile(row, column, path);
    if (!readPatternFile(path, raw, reason)) return false;
    if (raw.cols != width_ || raw.rows != height_) {
      if (reason)
        *reason = "is " + std::to_string(raw.cols) + " x " + std::to_string(raw.rows) +
                  " pixels; the scan's patterns are " + std::to_string(width_) + " x " +
                  std::to_string(height_);
      return false;
    }
    return true;
  }

  void describePattern(int row, int column, std::string& label) const override {
    label += "pattern '";
    appendFile(row, column, label);
    label += "'";
  }

 private:
  void appendFile(int row, int column, std::string& out) const {
    out += layout_.directory;
    if (!layout_.directory.empty() && layout_.directory.back() != '/') out += '/';
    out += layout_.filePrefix;
    char digits[16];
    std::snprintf(digits, sizeof digits, "%d", row);
    out += digits;
    out += layout_.indexSeparator;
    std::snprintf(digits, sizeof digits, "%d", column);
    out += digits;
    out += layout_.fileExtension;
  }

  ImageFolderLayout layout_;
  int width_;
  int height_;
};

}  // namespace

std::string imageFolderFile(const ImageFolderLayout& layout, int row, int column) {
  std::string path = layout.directory;
  if (!path.empty() && path.back() != '/') path += '/';
  return path + layout.filePrefix + std::to_string(row) + layout.indexSeparator +
         std::to_string(column) + layout.fileExtension;
}

std::unique_ptr<PatternSource> openImageFolder(const ImageFolderLayout& layout,
                                               const std::string& sizeFrom,
                                               std::string* message) {
  if (layout.grid.rows < 1 || layout.grid.columns < 1) {
    *message = "an image folder has no grid of its own: [scan] rows and columns must be given";
    return nullptr;
  }
  const std::string probe = sizeFrom.empty() ? imageFolderFile(layout, 0, 0) : sizeFrom;
  cv::Mat raw;
  std::string reason;
  if (!readPatternFile(probe, raw, &reason)) {
    *message = "pattern '" + probe + "' " + reason;
    return nullptr;
  }
  return std::make_unique<ImageFolderSource>(layout, raw.cols, raw.rows);
}

}  // namespace hrstrain
