#pragma once
// The gnuplot scripts of a run (one per map of the map table that has a script file), with
// their map data inline.

#include <string>

#include <Eigen/Core>

#include "common/diagnostics.h"
#include "results/map_table.h"
#include "results/scan_results.h"

namespace hrstrain {

// Complete text of one script: the 16 header lines and the data block (image rows = scan rows,
// no line end after the last row). The group chooses the title line and the palette; title is
// the map's title as the map table gives it ("e_{xx}", "phi_x"), and is not used for the fit
// quality, whose title line is fixed.
std::string mapScriptText(MapGroup group, const std::string& title, const Eigen::MatrixXd& image,
                          int stepSize);

// Checks before a long scan that files can be created at outputPrefix + a probe name, by
// creating and removing one. False with the path and the system's reason otherwise.
bool checkOutputWritable(const std::string& outputPrefix, std::string* reason);

// The map of one table entry over results' grid: element (r, c) is the value of the point of
// scan row r and column c, NaN where results does not hold the point.
Eigen::MatrixXd mapImage(const MapDescriptor& map, const ScanResults& results);

// Writes the script of every map of mapTable() that has one (six strains, three rotations, fit
// quality), as outputPrefix + its script file name, one after another, and starts gnuplot on
// each once its file is complete. stepSize (nm) labels the scale bar. Returns how many scripts
// could not be written (each is reported to diagnostics with its path, and gnuplot is not
// started on it).
int writeMapScripts(const std::string& outputPrefix, int stepSize, const ScanResults& results,
                    DiagnosticSink* diagnostics);

}  // namespace hrstrain
