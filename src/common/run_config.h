#pragma once
// Run parameters shared by every subsystem, and the ROI table.

#include <cstdint>
#include <string>

#include <Eigen/Core>

namespace hrstrain {

// Edge length of every region of interest, in image pixels. Fixed, never read from "config".
// Half of it (ROI_HALF = 128) is both the offset of an ROI's centre pixel from its top-left
// pixel and the index of zero displacement in a 256 x 256 correlation map.
constexpr int ROI_SIZE = 256;
constexpr int ROI_HALF = ROI_SIZE / 2;

// One row per ROI: column 0 = x, the image column of the ROI's left edge; column 1 = y, the
// image row of its top edge; both counted from 0 (image frame, pixels). ROI i covers columns
// x .. x + 255 and rows y .. y + 255.
using RoiCorners = Eigen::Matrix<int32_t, Eigen::Dynamic, 2, Eigen::RowMajor>;

// Every parameter of a run, with the value it holds before "config" is read. The types are
// binding: pixelSize and the three stiffness constants are single precision on purpose, and
// are widened to double only where they are used.
struct RunConfig {
  std::string referencePatternPath;      // reference pattern image file, used as given
  std::string patternDirectory;          // first piece of every scan pattern file name
  std::string outputDirectory;           // prefix of every output file name (not a directory
                                         // unless it ends in a separator)
  std::string patternPrefix;             // second piece of every scan pattern file name
  std::string indexSeparator = "_";      // between row and column index in a file name
  std::string patternExtension = ".tiff";// end of every scan pattern file name
  int32_t sampleTilt = 70;               // sample tilt, degrees
  int32_t patternWidth = 13;             // pattern width W, pixels (pattern-centre scale)
  int32_t patternHeight = 10;            // pattern height H, pixels (pattern-centre scale)
  float pixelSize = 2.34e-5f;            // detector pixel size; its unit cancels in every result
  double pcX = 0.493;                    // pattern-centre x fraction
  double pcY = 0.433;                    // pattern-centre y fraction
  double pcZ = 0.728;                    // pattern-centre distance fraction
  int32_t roiCount = 12;                 // number N of ROIs
  int32_t scanColumns = 50;              // scan points along x (map columns)
  int32_t scanRows = 50;                 // scan points along y (map rows)
  int32_t stepSize = 20;                 // scan step, nm; only used for the scale-bar label
  double phi1 = 333.1249;                // Euler angles (Bunge z-x-z): degrees in the file,
  double Phi = 2.9297;                   //   radians once readConfig has converted them
  double phi2 = 72.6599;
  std::string crystalSystem = "cubic";   // read and kept; the stiffness is always cubic
  float c11 = 1.6564e11f;                // cubic stiffness constants: GPa in the file,
  float c12 = 6.394e10f;                 //   Pa once readConfig has converted them
  float c44 = 5.1e10f;
  int32_t pcConvention = 1;              // pattern-centre convention: 1, 2 or 3
};

}  // namespace hrstrain
