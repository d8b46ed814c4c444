#pragma once
// PNG images of maps: one image per map of the map table (and the GND density), each with a
// title, a colour bar with unit and tick values, and a scale bar in micrometres.
//
// Colours. Positive quantities: viridis (perceptually uniform; OpenCV's COLORMAP_VIRIDIS, the
// matplotlib table). Signed quantities: a blue-white-red diverging map centred on zero, the
// ColorBrewer RdBu scheme (C. Brewer, colorbrewer2.org, 11 classes) run from blue (negative) to
// red (positive) with its centre class set to pure white, interpolated linearly in RGB between
// the anchors. Points without a value (NaN) are neutral grey. The range of a signed map is
// symmetric, +-(99th percentile of |value|) unless fixed by MapImageOptions::fixedRange or
// fixedLimits (the project's [output] map_range); values beyond the range take the end colours.

#include <cstdint>
#include <functional>
#include <string>

#include <opencv2/core.hpp>

#include "common/scan_grid.h"
#include "output/results_writer.h"

namespace hrstrain {

// Colour of a point without a value (BGR, as OpenCV stores pixels).
extern const cv::Vec3b NAN_COLOUR;

// Colours of the two maps for t in [0, 1] (clamped), BGR. divergingColour(0.5) is white.
cv::Vec3b divergingColour(double t);
cv::Vec3b viridisColour(double t);

// What to draw for one map.
struct MapImageStyle {
  std::string key;    // e.g. "e_xx"; also the default file name map_<key>.png
  std::string title;  // text above the map
  std::string unit;   // unit of the values as given ("", "rad", "Pa", "1/m^2", ...)
  bool signedQuantity = false;
};

// Where the map area of a rendered image lies, for readers (and tests) of the image.
struct MapImageLayout {
  int left = 0, top = 0;                // pixel of the top-left corner of point (0, 0)
  int pointWidth = 0, pointHeight = 0;  // pixels per scan point
  double low = 0, high = 0;             // values at the two ends of the colour bar
};

// Reads count values of one map from point first on (row-major point order) into out; may throw.
using ValueSource = std::function<void(int64_t first, int64_t count, double* out)>;

// The value at percent of the finite values of a map (of their magnitudes when absolute), as the
// colour range takes it: of the n finite values sorted, the one at position
// llround(percent / 100 (n - 1)); NaN when none is finite. Exact, read from source in passes
// (a histogram of 4096 bins over the values still in play narrows the range until at most cap
// of them are left, which are then gathered), so that the memory does not grow with count.
double streamedPercentile(const ValueSource& source, int64_t count, double percent,
                          bool absolute, size_t cap = 65536);

// Writes the image renderMapImage draws for the map to the PNG file path, without holding the
// image or the map's values whole: the colour range from streamedPercentile, then the image in
// bands of bandRows rows, each drawn with a margin above and below that holds any text crossing
// the band's edge whole, and written row by row. Throws std::runtime_error naming path when the
// file cannot be written.
void writeMapPng(const std::string& path, const ScanGrid& grid, const ValueSource& values,
                 const MapImageStyle& style, const MapImageOptions& options, int bandRows = 256);

// Renders one map; values holds grid.pointCount() entries in row-major point order.
cv::Mat renderMapImage(const ScanGrid& grid, const double* values, const MapImageStyle& style,
                       const MapImageOptions& options, MapImageLayout* layout = nullptr);

}  // namespace hrstrain
