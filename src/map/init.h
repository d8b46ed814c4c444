#pragma once
// hrstrain-map init: a complete, commented project file from what the scan's files say.

#include <string>
#include <vector>

#include "common/pattern_centre.h"
#include "map/resolve.h"
#include "project/project.h"

namespace hrstrain {

// What init wrote: the project, the notes that go above its keys, and a header.
struct InitResult {
  Project project;
  ProjectNotes notes;
  std::string header;
  std::string warning;  // set when the project, as written, will not run yet (and why)
  std::vector<std::string> notices;  // what the readers found wanting in files they did read
                                     // (cut short, longer than the grid), for the user
};

// Converts the positional config at configPath (its paths are relative to its own directory,
// where hrstrain runs) into a project to be written at projectFile (whose paths are relative to
// the project's directory): an image-folder source with the config's file name pieces, rows and
// columns, reference pattern, the one orientation of the config, the stiffness, the ROIs, the
// tilt and the pattern centre converted by patternCentreFromConfigConvention of
// io/pattern_centre_conversion.h (exactly the geometry hrstrain computes from the config; the
// original values and convention kept in a note). Refuses a config that validateConfig refuses,
// or with fewer than four ROIs or patterns smaller than one ROI.
bool initFromConfig(const std::string& configPath, const std::string& projectFile,
                    InitResult* result, std::string* message);

// A project for the pattern source at sourcePath (recognised by the registry), with the
// orientations of orientationsPath ("" = those the container holds): format, grid, steps,
// pattern size, tilts, the map-wide pattern centre (the reader's note on the original values
// kept), the most indexed cubic phase and its stiffness from the table (or nan for the user to
// fill, with a note naming the phase), the default ROI layout. The project is then resolved
// as a run would; a failure there is not a refusal but InitResult::warning.
bool initFromSource(const std::string& sourcePath, const std::string& orientationsPath,
                    const std::string& projectFile, const SourceAccess& access,
                    InitResult* result, std::string* message);

// initFromConfig when source is a file named "config" or a directory holding one, otherwise
// initFromSource.
bool initProject(const std::string& source, const std::string& orientationsPath,
                 const std::string& projectFile, const SourceAccess& access, InitResult* result,
                 std::string* message);

// path (relative to fromDirectory unless absolute) rewritten relative to toDirectory when both
// lie on one tree, else absolute. A trailing '/' is kept. "" stays "".
std::string rebasePath(const std::string& path, const std::string& fromDirectory,
                       const std::string& toDirectory);

}  // namespace hrstrain
