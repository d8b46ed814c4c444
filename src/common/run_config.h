#pragma once
// The values of a run in the units the computation uses, and the ROI table.

#include <cstdint>
#include <string>

#include <Eigen/Core>

#include "common/scan_grid.h"

namespace hrstrain {

// Edge length of the regions of interest of the positional programs (hrstrain, hrstrain-refine,
// hrstrain-mpi), image pixels: fixed there, never read from their "config". hrstrain-map chooses
// the size per run (RoiSet::size, its key [rois] size_px).
constexpr int LEGACY_ROI_SIZE = 256;
// The sizes a run accepts, px: multiples of 16 (the correlation transforms its rows in blocks of
// 16, and the half-resolution start and the registration's coarse start need even halves) from
// 32 to 1024 whose quotient by 16 has no prime factor above 5 (FFTW's fast radices).
constexpr int MIN_ROI_SIZE = 32;
constexpr int MAX_ROI_SIZE = 1024;
inline bool isSupportedRoiSize(int size) {
  if (size < MIN_ROI_SIZE || size > MAX_ROI_SIZE || size % 16 != 0) return false;
  int q = size / 16;
  for (int p : {2, 3, 5})
    while (q % p == 0) q /= p;
  return q == 1;
}

// One row per ROI: column 0 = x, the image column of the ROI's left edge; column 1 = y, the
// image row of its top edge; both counted from 0 (image frame, pixels). ROI i of a set of size s
// covers columns x .. x + s - 1 and rows y .. y + s - 1.
using RoiCorners = Eigen::Matrix<int32_t, Eigen::Dynamic, 2, Eigen::RowMajor>;

// The regions of interest of a run: their common edge length and their corners (image frame,
// pixels). Half the size is both the offset of an ROI's centre pixel from its top-left pixel
// and the index of zero displacement in its size x size correlation map.
struct RoiSet {
  int32_t size = LEGACY_ROI_SIZE;  // edge length, px (isSupportedRoiSize)
  RoiCorners corners;

  int count() const { return static_cast<int>(corners.rows()); }
  int half() const { return size / 2; }
};

// Every parameter of a run, in SI units where a unit applies: angles in radians, stiffness in
// Pa. Made from a configuration file by toRunValues (config/config_file.h), the one place where
// file units are converted; nothing changes units in place afterwards. The types are binding:
// pixelSize and the three stiffness constants are single precision on purpose, and are widened
// to double only where they are used. The defaults describe a typical silicon run; a run from a
// file never relies on them.
struct RunValues {
  static constexpr double PI_ = 3.141592653589793;

  std::string referencePatternPath;       // reference pattern image file, used as given
  std::string patternDirectory;           // first piece of every scan pattern file name
  std::string outputPrefix;               // put in front of every output file name (a
                                          //   directory only when it ends in a separator)
  std::string patternPrefix;              // second piece of every scan pattern file name
  std::string indexSeparator = "_";       // between row and column index in a file name
  std::string patternExtension = ".tiff"; // end of every scan pattern file name
  double sampleTilt = 70;                 // sample tilt, degrees (the configuration file's is
                                          //   whole; hrstrain-map passes tilt - camera elevation)
  int32_t patternWidth = 13;              // pattern width W, pixels (pattern-centre scale)
  int32_t patternHeight = 10;             // pattern height H, pixels (pattern-centre scale)
  float pixelSize = 2.34e-5f;             // detector pixel size; its unit cancels in every result
  double pcX = 0.493;                     // pattern-centre fractions in convention pcConvention
  double pcY = 0.433;
  double pcZ = 0.728;
  int32_t pcConvention = 1;               // 1: x, y, z fractions of W, y from the bottom;
                                          //   2 or 3: y and z fractions of H, y from the top
  RoiCorners roiCorners;                  // image frame, pixels; one row per ROI
  int32_t roiSize = LEGACY_ROI_SIZE;      // ROI edge length, px; the positional programs' 256
  int32_t scanColumns = 50;               // scan points along map x
  int32_t scanRows = 50;                  // scan points along map y
  int32_t stepSize = 20;                  // scan step, nm; only used for the scale-bar label
  double phi1 = 333.1249 * PI_ / 180;     // Bunge z-x-z Euler angles, crystal -> sample, radians
  double Phi = 2.9297 * PI_ / 180;
  double phi2 = 72.6599 * PI_ / 180;
  std::string crystalSystem = "cubic";    // kept for the record; the stiffness is always cubic
  float c11 = 1.6564e11f;                 // cubic stiffness constants, Pa
  float c12 = 6.394e10f;
  float c44 = 5.1e10f;

  int roiCount() const { return static_cast<int>(roiCorners.rows()); }
  RoiSet rois() const { return RoiSet{roiSize, roiCorners}; }
  // The scan grid (steps in micrometres, from the nm step along both axes).
  ScanGrid grid() const {
    ScanGrid g;
    g.rows = scanRows;
    g.columns = scanColumns;
    g.stepX = g.stepY = static_cast<double>(stepSize) / 1000.0;
    return g;
  }
};

}  // namespace hrstrain
