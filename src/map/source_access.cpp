// The default way resolveRun reaches the files: image folders here, everything else through the
// format registry.
#include "io/image_folder_source.h"
#include "map/registry_bridge.h"
#include "map/resolve.h"

namespace hrstrain {

SourceAccess defaultSourceAccess() {
  SourceAccess access;
  access.openPatterns = [](const Project& project, const ScanGrid& hint, std::string* formatName,
                           std::string* message) -> std::unique_ptr<PatternSource> {
    const ProjectScan& scan = project.scan;
    if (scan.format == "image-folder") {
      *formatName = "image-folder";
      ImageFolderLayout layout;
      layout.directory = projectPath(project, scan.patterns);
      layout.filePrefix = scan.filePrefix;
      layout.indexSeparator = scan.indexSeparator;
      layout.fileExtension = scan.fileExtension;
      layout.grid = hint;
      return openImageFolder(layout, projectPath(project, scan.referencePattern), message);
    }
    SourceOptions options;
    options.gridHint = hint;
    options.scanName = scan.scanName;
    options.unprocessedPatterns = scan.unprocessedPatterns;
    *formatName = scan.format;
    return openRegisteredPatterns(projectPath(project, scan.patterns), formatName, options,
                                  message);
  };
  access.readContainerIndexing = [](const Project& project, const std::string& formatName,
                                    IndexingData* data, bool* found, std::string* message) {
    *found = false;
    if (formatName == "image-folder") return true;
    SourceOptions options;
    options.scanName = project.scan.scanName;
    options.unprocessedPatterns = project.scan.unprocessedPatterns;
    return readRegisteredContainerIndexing(projectPath(project, project.scan.patterns),
                                           formatName, options, data, found, message);
  };
  access.readIndexingFile = [](const std::string& path, IndexingData* data,
                               std::string* message) {
    return readRegisteredIndexingFile(path, data, message);
  };
  return access;
}

}  // namespace hrstrain
