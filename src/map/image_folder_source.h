#pragma once
// Scan patterns stored as one image file per point (the layout of the positional config).

#include <memory>
#include <string>

#include "io/pattern_source.h"

namespace hrstrain {

struct ImageFolderLayout {
  std::string directory;        // holds the files; "" = working directory
  std::string filePrefix;       // file name: <prefix><row><separator><column><extension>
  std::string indexSeparator = "_";
  std::string fileExtension = ".tiff";
  ScanGrid grid;                // the folder itself has no grid: rows and columns are given
};

// File of point (row, column): directory + "/" (unless empty or already ending in one) +
// prefix + row + separator + column + extension.
std::string imageFolderFile(const ImageFolderLayout& layout, int row, int column);

// Opens the folder: the pattern size is that of sizeFrom (the reference pattern, when there is
// one) or else of the first point's file. nullptr with a message naming the file when the grid
// is empty or that image cannot be read.
std::unique_ptr<PatternSource> openImageFolder(const ImageFolderLayout& layout,
                                               const std::string& sizeFrom,
                                               std::string* message);

}  // namespace hrstrain
