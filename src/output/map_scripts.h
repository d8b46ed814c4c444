#pragma once
// The ten gnuplot scripts of a run, with their map data inline.

#include <string>

#include <Eigen/Core>

#include "common/run_config.h"

namespace hrstrain {

extern const char* const STRAIN_LABELS[6];    // "e_{xx}" ... "e_{xy}", rows of the strain map
extern const char* const ROTATION_LABELS[3];  // "phi_x", "phi_y", "phi_z"

enum class MapKind { Strain, Rotation, FitQuality };

// Complete text of one script: the 16 header lines and the data block (image rows = scan rows,
// no line end after the last row). label is ignored for MapKind::FitQuality.
std::string mapScriptText(MapKind kind, const std::string& label, const Eigen::MatrixXd& image,
                          int stepSize);

// Checks before a long scan that files can be created at outputDirectory + a probe name, by
// creating and removing one. False with the path and the system's reason otherwise.
bool checkOutputWritable(const std::string& outputDirectory, std::string* reason);

// Writes the ten scripts (six strain, three rotation, fit quality) one after another and starts
// gnuplot on each once its file is complete. strainMap is 6 x pointCount, rotationMap
// 3 x pointCount (column = rowIndex * scanColumns + columnIndex), fitQualityMap
// scanRows x scanColumns. Returns how many scripts could not be written (each is reported on
// standard error, and gnuplot is not started on it).
int writeMapScripts(const RunConfig& config, const Eigen::MatrixXd& strainMap,
                    const Eigen::MatrixXd& rotationMap, const Eigen::MatrixXd& fitQualityMap);

}  // namespace hrstrain
