#include "output/png_maps.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "analysis/gnd.h"
#include "output/point_spill.h"
#include "results/map_table.h"

namespace hrstrain {

const cv::Vec3b NAN_COLOUR(150, 150, 150);

namespace {

// ColorBrewer RdBu, 11 classes, from blue (negative) to red (positive), RGB; centre set to white.
const unsigned char DIVERGING_ANCHORS[11][3] = {
    {5, 48, 97},    {33, 102, 172}, {67, 147, 195}, {146, 197, 222}, {209, 229, 240},
    {255, 255, 255}, {253, 219, 199}, {244, 165, 130}, {214, 96, 77},   {178, 24, 43},
    {103, 0, 31}};

const cv::Mat& viridisTable() {
  static const cv::Mat table = [] {
    cv::Mat ramp(1, 256, CV_8UC1);
    for (int i = 0; i < 256; ++i) ramp.at<uint8_t>(0, i) = static_cast<uint8_t>(i);
    cv::Mat colours;
    cv::applyColorMap(ramp, colours, cv::COLORMAP_VIRIDIS);
    return colours;
  }();
  return table;
}

const cv::Scalar BLACK(0, 0, 0);
const cv::Scalar WHITE(255, 255, 255);
constexpr int FONT = cv::FONT_HERSHEY_SIMPLEX;

// Shortest text for a tick value already divided by the display scale.
std::string tickText(double v, double step) {
  if (std::abs(v) < step * 1e-6) v = 0;
  const int decimals = std::max(0, -static_cast<int>(std::floor(std::log10(step) + 1e-9)));
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, v);
  return buffer;
}

// A step of 1, 2 or 5 times a power of ten giving about `wanted` intervals over `span`.
double niceStep(double span, int wanted) {
  const double raw = span / wanted;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (m * power >= raw * 0.999) return m * power;
  return 10.0 * power;
}

// How values are shown: divided by `scale`, with `unitText` after them.
struct Display {
  double scale = 1.0;
  std::string unitText;
};

Display chooseDisplay(const std::string& unit, double magnitude) {
  Display d;
  if (unit == "Pa") {
    if (magnitude >= 1e9) {
      d.scale = 1e9;
      d.unitText = "GPa";
    } else {
      d.scale = 1e6;
      d.unitText = "MPa";
    }
    return d;
  }
  // Dimensionless and other units: a power-of-ten factor when the numbers are small or large.
  const int exponent = magnitude > 0 ? static_cast<int>(std::floor(std::log10(magnitude))) : 0;
  if (exponent <= -2 || exponent >= 4) {
    d.scale = std::pow(10.0, exponent);
    d.unitText = "x 1e" + std::to_string(exponent) + (unit.empty() || unit == "1" ? "" : " " + unit);
  } else {
    d.unitText = unit == "1" ? "" : unit;
  }
  return d;
}

double percentile(std::vector<double>& values, double percent) {
  if (values.empty()) return std::nan("");
  const double position = std::clamp(percent, 0.0, 100.0) / 100.0 * (values.size() - 1);
  const size_t k = static_cast<size_t>(std::llround(position));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return values[k];
}

}  // namespace

cv::Vec3b divergingColour(double t) {
  if (!(t >= 0)) t = 0;  // also NaN
  if (t > 1) t = 1;
  const double x = t * 10.0;
  const int i = std::min(9, static_cast<int>(x));
  const double f = x - i;
  cv::Vec3b bgr;
  for (int c = 0; c < 3; ++c) {
    const double v = DIVERGING_ANCHORS[i][c] * (1 - f) + DIVERGING_ANCHORS[i + 1][c] * f;
    bgr[2 - c] = static_cast<uint8_t>(std::lround(v));
  }
  return bgr;
}

cv::Vec3b viridisColour(double t) {
  if (!(t >= 0)) t = 0;
  if (t > 1) t = 1;
  return viridisTable().at<cv::Vec3b>(0, static_cast<int>(std::lround(t * 255.0)));
}

cv::Mat renderMapImage(const ScanGrid& grid, const double* values, const MapImageStyle& style,
                       const MapImageOptions& options, MapImageLayout* layoutOut) {
  if (grid.rows <= 0 || grid.columns <= 0) throw std::invalid_argument("empty scan grid");
  const int64_t n = grid.pointCount();

  // Colour range.
  std::vector<double> finite;
  finite.reserve(static_cast<size_t>(n));
  for (int64_t p = 0; p < n; ++p)
    if (std::isfinite(values[p])) finite.push_back(style.signedQuantity ? std::abs(values[p]) : values[p]);
  double low, high;
  const auto fixed = options.fixedRange.find(style.key);
  if (style.signedQuantity) {
    double limit = fixed != options.fixedRange.end() ? fixed->second
                                                     : percentile(finite, options.rangePercentile);
    if (!(limit > 0)) limit = 1.0;
    low = -limit;
    high = limit;
  } else {
    if (fixed != options.fixedRange.end()) {
      low = 0;
      high = fixed->second;
    } else {
      high = percentile(finite, options.rangePercentile);
      low = percentile(finite, 100.0 - options.rangePercentile);
    }
    if (!std::isfinite(low) || !std::isfinite(high)) {
      low = 0;
      high = 1;
    }
    if (!(high > low)) {
      const double pad = std::abs(high) > 0 ? std::abs(high) * 0.01 : 1.0;
      low -= pad;
      high += pad;
    }
  }

  // Geometry: each point at least minPixelsPerPoint wide, the longer side of the map at least
  // minMapWidth pixels; rows as high as the step ratio asks.
  const double aspect = grid.stepX > 0 && grid.stepY > 0 ? grid.stepY / grid.stepX : 1.0;
  const double longerSide = std::max<double>(grid.columns, grid.rows * aspect);
  const int pointWidth = std::max(options.minPixelsPerPoint,
                                  static_cast<int>(std::ceil(options.minMapWidth / longerSide)));
  const int pointHeight = std::max(1, static_cast<int>(std::lround(pointWidth * aspect)));
  const int mapWidth = pointWidth * grid.columns;
  const int mapHeight = pointHeight * grid.rows;
  const double fontScale = 0.6;
  const int titleHeight = 44, left = 24, barGap = 24, barWidth = 28, labelWidth = 150;
  const int bottom = 64;
  const int top = titleHeight;
  const int barLeft = left + mapWidth + barGap;
  const int imageWidth = barLeft + barWidth + labelWidth;
  const int barHeight = std::max(mapHeight, 200);
  const int imageHeight = top + barHeight + bottom;
  cv::Mat image(imageHeight, imageWidth, CV_8UC3, WHITE);

  const auto colourOf = [&](double v) {
    if (std::isnan(v)) return NAN_COLOUR;
    const double t = (v - low) / (high - low);
    return style.signedQuantity ? divergingColour(t) : viridisColour(t);
  };

  for (int r = 0; r < grid.rows; ++r)
    for (int c = 0; c < grid.columns; ++c) {
      const cv::Vec3b colour = colourOf(values[grid.pointIndex(r, c)]);
      image(cv::Rect(left + c * pointWidth, top + r * pointHeight, pointWidth, pointHeight))
          .setTo(cv::Scalar(colour[0], colour[1], colour[2]));
    }
  cv::rectangle(image, cv::Rect(left - 1, top - 1, mapWidth + 2, mapHeight + 2), BLACK, 1);

  // Title.
  cv::putText(image, style.title, cv::Point(left, 30), FONT, 0.75, BLACK, 2, cv::LINE_AA);

  // Colour bar, high values at the top.
  for (int y = 0; y < barHeight; ++y) {
    const double t = 1.0 - (y + 0.5) / barHeight;
    const cv::Vec3b colour = style.signedQuantity ? divergingColour(t) : viridisColour(t);
    cv::line(image, cv::Point(barLeft, top + y), cv::Point(barLeft + barWidth - 1, top + y),
             cv::Scalar(colour[0], colour[1], colour[2]));
  }
  cv::rectangle(image, cv::Rect(barLeft - 1, top - 1, barWidth + 2, barHeight + 2), BLACK, 1);
  const Display display = chooseDisplay(style.unit, std::max(std::abs(low), std::abs(high)));
  const double step = niceStep((high - low) / display.scale, 5);
  const double firstTick = std::ceil(low / display.scale / step - 1e-9) * step;
  for (double v = firstTick; v <= high / display.scale + step * 1e-9; v += step) {
    const double t = (v * display.scale - low) / (high - low);
    const int y = top + static_cast<int>(std::lround((1.0 - t) * barHeight));
    cv::line(image, cv::Point(barLeft + barWidth, y), cv::Point(barLeft + barWidth + 6, y), BLACK, 1);
    cv::putText(image, tickText(v, step), cv::Point(barLeft + barWidth + 10, y + 6), FONT,
                fontScale, BLACK, 1, cv::LINE_AA);
  }
  if (!display.unitText.empty())
    cv::putText(image, display.unitText, cv::Point(barLeft - 4, top + barHeight + 28), FONT,
                fontScale, BLACK, 1, cv::LINE_AA);

  // Scale bar under the map: a round length near a fifth of the map width.
  const int barY = top + mapHeight + 30;
  if (grid.stepX > 0) {
    const double mapMicrometres = grid.stepX * grid.columns;
    const double length = niceStep(mapMicrometres, 5);
    const int pixels = static_cast<int>(std::lround(length / grid.stepX * pointWidth));
    cv::rectangle(image, cv::Rect(left, barY, pixels, 8), BLACK, cv::FILLED);
    char text[48];
    std::snprintf(text, sizeof text, "%g um", length);
    cv::putText(image, text, cv::Point(left + pixels + 10, barY + 10), FONT, fontScale, BLACK, 1,
                cv::LINE_AA);
  } else {
    cv::putText(image, "step unknown: no scale bar", cv::Point(left, barY + 10), FONT, fontScale,
                BLACK, 1, cv::LINE_AA);
  }

  if (layoutOut) *layoutOut = MapImageLayout{left, top, pointWidth, pointHeight, low, high};
  return image;
}

namespace {

const char* groupWord(MapGroup group) {
  switch (group) {
    case MapGroup::Strain: return "strain";
    case MapGroup::Rotation: return "lattice rotation";
    case MapGroup::FitQuality: return "fit quality";
    case MapGroup::Stress: return "stress";
    case MapGroup::Other: return "";
  }
  return "";
}

// Every map needs the whole scan (its colour range is a percentile of all its values), so the
// writer keeps each map's values until the end, on disk (PointSpill: one channel per map of the
// table, then the three rotations and the grain id when the GND map is asked for), and draws the
// maps one at a time at the end: the memory of the run does not grow with the scan while it
// goes, and at the end holds one map's values and its image.
class PngMapsWriter : public ResultsWriter {
 public:
  int64_t begin(const WriterContext& context) override {
    context_ = context;
    if (context.gnd.latticeConstant > 0 && !(context.grid.stepX > 0 && context.grid.stepY > 0))
      throw std::runtime_error("GND density map: the scan step is not known");
    const int channels = static_cast<int>(mapTable().size()) + (gnd() ? 4 : 0);
    spill_.open(context.outputDirectory, channels, context.grid.pointCount());
    return 0;
  }

  void writeBlock(const ScanResults& block) override {
    const Eigen::Index first = block.firstPoint(), n = block.size();
    const auto& table = mapTable();
    scratch_.resize(static_cast<size_t>(n));
    for (size_t m = 0; m < table.size(); ++m) {
      for (Eigen::Index i = 0; i < n; ++i) scratch_[static_cast<size_t>(i)] = table[m].value(block, i);
      spill_.write(static_cast<int>(m), first, scratch_.data(), n);
    }
    if (gnd()) spillRotationsAndGrains(spill_, static_cast<int>(table.size()), block, scratch_);
  }

  void finish() override {
    std::vector<double> values;
    const auto& table = mapTable();
    for (size_t m = 0; m < table.size(); ++m) {
      const MapDescriptor& map = table[m];
      spill_.read(static_cast<int>(m), values);
      std::string title = map.key;
      const std::string group = groupWord(map.group);
      if (!group.empty()) title += "  " + group;
      if (*map.frame) title += std::string(", ") + map.frame + " frame";
      write(map.key, values, MapImageStyle{map.key, title, map.unit, map.signedQuantity});
    }
    if (gnd()) {
      // The differences between neighbours strip by strip from the spilled rotations and grain
      // ids. Densities span decades: the map shows log10 of the density.
      computeGndByStrips(
          context_.grid, burgersVectorLength(context_.gnd.structure, context_.gnd.latticeConstant),
          context_.gndStripPoints,
          [&](int64_t first, int64_t count, Eigen::Matrix<double, 3, Eigen::Dynamic>& rotation,
              std::vector<int32_t>& grainId) {
            readRotationsAndGrains(spill_, static_cast<int>(table.size()), first, count, rotation,
                                   grainId, scratch_);
          },
          [&](int64_t first, const GndMaps& gnd) {
            for (Eigen::Index k = 0; k < gnd.density.size(); ++k) {
              const double rho = gnd.density(k);
              values[static_cast<size_t>(first + k)] = rho > 0 ? std::log10(rho) : std::nan("");
            }
          });
      write("gnd_density", values,
            MapImageStyle{"gnd_density", "GND density, lower bound (log10)", "log10(1/m^2)", false});
    }
  }

 private:
  void write(const std::string& key, const std::vector<double>& values, const MapImageStyle& style) {
    const cv::Mat image = renderMapImage(context_.grid, values.data(), style, context_.images);
    const std::string path = context_.outputDirectory + "/map_" + key + ".png";
    bool written = false;
    try {
      written = cv::imwrite(path, image);
    } catch (const cv::Exception& e) {
      throw std::runtime_error("cannot write " + path + ": " + e.what());
    }
    if (!written) throw std::runtime_error("cannot write " + path);
  }

  bool gnd() const { return context_.gnd.latticeConstant > 0; }

  WriterContext context_;
  PointSpill spill_;             // the maps' values (and rotations, grain ids) until the end
  std::vector<double> scratch_;  // one channel of one block
};

}  // namespace

std::unique_ptr<ResultsWriter> makePngMapsWriter() { return std::make_unique<PngMapsWriter>(); }

}  // namespace hrstrain
