#pragma once
// Opening an image folder (one image file per scan point, the layout of the positional config)
// as the pattern source of a project.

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

// The io library's ImageFolderSource over the layout (a '/' is put after a directory that does
// not end in one). The pattern size is that of sizeFrom (the reference pattern, when there is
// one) or else of the first point's file. nullptr with a message naming the file when the grid
// is empty or that image cannot be read.
std::unique_ptr<PatternSource> openImageFolder(const ImageFolderLayout& layout,
                                               const std::string& sizeFrom,
                                               std::string* message);

}  // namespace hrstrain
