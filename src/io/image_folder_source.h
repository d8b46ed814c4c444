#pragma once
// Scan patterns stored as one image file per point:
// <patternDirectory><prefix><row><separator><column><extension>, e.g. "patterns/scan_3_12.tiff".
// The positional programs construct it from their config's names; hrstrain-map opens a
// project's folder with openImageFolder.

#include <memory>
#include <string>

#include "io/pattern_source.h"

namespace hrstrain {

class ImageFolderSource : public PatternSource {
 public:
  // The four pieces of every file name (used as given: a directory must end in a separator),
  // the scan grid, and the pattern size in pixels that the files are expected to have (the
  // files are not opened here; a file of another size is read as it is, and the caller compares
  // it with its reference).
  ImageFolderSource(std::string patternDirectory, std::string prefix, std::string separator,
                    std::string extension, const ScanGrid& grid, int patternWidth,
                    int patternHeight);

  ScanGrid grid() const override { return grid_; }
  int patternWidth() const override { return width_; }
  int patternHeight() const override { return height_; }

  // Reads the file of (row, column) unchanged (readPatternFile: no colour conversion, no change
  // of bit depth). False with readPatternFile's reason ("does not exist", "cannot be read as an
  // image", "has 3 channels; ...") when it cannot be used. The file name is built in storage
  // kept per thread, so the only allocation per call is the image decoder's own.
  bool readPattern(int row, int column, cv::Mat& raw, std::string* reason) const override;

  // Appends "pattern 'FILE'".
  void describePattern(int row, int column, std::string& label) const override;

  // The file name of (row, column); appendFileName appends it to name without allocating once
  // name has grown to the longest file name of the scan.
  std::string fileName(int row, int column) const;
  void appendFileName(int row, int column, std::string& name) const;

 private:
  std::string directory_;
  std::string prefix_;
  std::string separator_;
  std::string extension_;
  ScanGrid grid_;
  int width_ = 0;
  int height_ = 0;
};

// An image folder as a project names it.
struct ImageFolderLayout {
  std::string directory;        // holds the files; "" = working directory
  std::string filePrefix;       // file name: <prefix><row><separator><column><extension>
  std::string indexSeparator = "_";
  std::string fileExtension = ".tiff";
  ScanGrid grid;                // the folder itself has no grid: rows and columns are given
};

// The ImageFolderSource of layout, a '/' put after a directory that does not end in one. The
// pattern size (pixels) is that of the image file sizeFrom (the reference pattern, when there
// is one) or else of point (0, 0)'s file. nullptr with *message naming the file when the grid is
// empty or that image cannot be read.
std::unique_ptr<PatternSource> openImageFolder(const ImageFolderLayout& layout,
                                               const std::string& sizeFrom,
                                               std::string* message);

}  // namespace hrstrain
