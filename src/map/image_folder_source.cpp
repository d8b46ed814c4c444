#include "map/image_folder_source.h"

#include "io/image_file.h"
#include "io/image_folder_source.h"

namespace hrstrain {

std::unique_ptr<PatternSource> openImageFolder(const ImageFolderLayout& layout,
                                               const std::string& sizeFrom,
                                               std::string* message) {
  if (layout.grid.rows < 1 || layout.grid.columns < 1) {
    *message = "an image folder has no grid of its own: [scan] rows and columns must be given";
    return nullptr;
  }
  std::string directory = layout.directory;
  if (!directory.empty() && directory.back() != '/') directory += '/';
  const std::string first = directory + layout.filePrefix + "0" + layout.indexSeparator + "0" +
                            layout.fileExtension;
  const std::string probe = sizeFrom.empty() ? first : sizeFrom;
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
