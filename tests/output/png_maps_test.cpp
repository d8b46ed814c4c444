// PNG maps: colours at known points, range, layout and the files of the writer.

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>
#include <limits>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "output/output_test_support.h"
#include "output/png_maps.h"
#include "output/results_fixture.h"
#include "results/map_table.h"

namespace hrstrain {
namespace {

using testing_support::TempDir;

cv::Vec3b pixelOfPoint(const cv::Mat& image, const MapImageLayout& layout, int row, int col) {
  return image.at<cv::Vec3b>(layout.top + row * layout.pointHeight + layout.pointHeight / 2,
                             layout.left + col * layout.pointWidth + layout.pointWidth / 2);
}

// A signed map with a NaN, a zero, the two ends of the range and values beyond it.
TEST(PngMaps, SignedMapColoursAtKnownPoints) {
  const ScanGrid grid{10, 12, 0.2, 0.2};
  std::vector<double> values(static_cast<size_t>(grid.pointCount()));
  for (int64_t p = 0; p < grid.pointCount(); ++p) values[static_cast<size_t>(p)] = 1e-3 * std::sin(0.3 * p);
  values[static_cast<size_t>(grid.pointIndex(2, 3))] = std::numeric_limits<double>::quiet_NaN();
  values[static_cast<size_t>(grid.pointIndex(4, 5))] = 0.0;
  values[static_cast<size_t>(grid.pointIndex(6, 7))] = 5e-3;   // beyond +limit
  values[static_cast<size_t>(grid.pointIndex(6, 8))] = -5e-3;  // beyond -limit
  MapImageOptions options;
  options.fixedRange["e_xx"] = 2e-3;
  MapImageLayout layout;
  const cv::Mat image =
      renderMapImage(grid, values.data(), MapImageStyle{"e_xx", "e_xx", "", true}, options, &layout);
  EXPECT_EQ(layout.low, -2e-3);
  EXPECT_EQ(layout.high, 2e-3);
  EXPECT_GE(layout.pointWidth, 4);
  EXPECT_GE(layout.pointWidth * grid.columns, 600);
  EXPECT_EQ(pixelOfPoint(image, layout, 2, 3), NAN_COLOUR);
  EXPECT_EQ(pixelOfPoint(image, layout, 4, 5), cv::Vec3b(255, 255, 255));
  // ColorBrewer RdBu ends: dark red (103, 0, 31) for positive, dark blue (5, 48, 97); BGR.
  EXPECT_EQ(pixelOfPoint(image, layout, 6, 7), cv::Vec3b(31, 0, 103));
  EXPECT_EQ(pixelOfPoint(image, layout, 6, 8), cv::Vec3b(97, 48, 5));
  // Halfway to the upper end: between white and red, more red than blue.
  const cv::Vec3b half = divergingColour(0.75);
  EXPECT_GT(half[2], half[0]);
}

// Automatic range: symmetric, the 99th percentile of |value|; one outlier does not stretch it.
TEST(PngMaps, RobustSymmetricRangeAndViridisForPositiveMaps) {
  const ScanGrid grid{20, 20, 1.0, 1.0};
  std::vector<double> values(400);
  for (int p = 0; p < 400; ++p) values[static_cast<size_t>(p)] = (p % 2 ? 1 : -1) * (p + 1) * 1e-6;
  values[17] = 1.0;  // outlier
  MapImageLayout layout;
  renderMapImage(grid, values.data(), MapImageStyle{"e_xy", "e_xy", "", true}, MapImageOptions(), &layout);
  EXPECT_EQ(layout.low, -layout.high);
  EXPECT_GT(layout.high, 390e-6);
  EXPECT_LT(layout.high, 400e-6);

  for (int p = 0; p < 400; ++p) values[static_cast<size_t>(p)] = p;
  const cv::Mat image = renderMapImage(grid, values.data(), MapImageStyle{"fit_r2", "fit", "", false},
                                       MapImageOptions(), &layout);
  // Viridis ends: dark purple (68, 1, 84) and yellow (253, 231, 37), RGB; within rounding of
  // the table.
  const cv::Vec3b low = pixelOfPoint(image, layout, 0, 0), high = pixelOfPoint(image, layout, 19, 19);
  EXPECT_NEAR(low[2], 68, 3);
  EXPECT_NEAR(low[0], 84, 3);
  EXPECT_NEAR(high[2], 253, 3);
  EXPECT_NEAR(high[1], 231, 3);
}

TEST(PngMaps, WriterWritesOneImagePerMapAndGnd) {
  TempDir dir;
  WriterContext context;
  context.grid = ScanGrid{15, 20, 0.5, 0.5};
  context.roiCount = 2;
  context.outputDirectory = dir.path();
  context.gnd.latticeConstant = 5.431e-10;
  auto writer = createResultsWriter("png");
  writer->begin(context);
  ScanResults block(context.grid, 2, 0, -1);
  testing_support::fillSyntheticBlock(block);
  writer->writeBlock(block);
  writer->finish();
  // Each file, written band by band from the values on disk, is the image renderMapImage draws
  // from the block's values in memory, pixel for pixel.
  std::vector<double> values(static_cast<size_t>(context.grid.pointCount()));
  for (const MapDescriptor& map : mapTable()) {
    const cv::Mat image = cv::imread(dir.path() + "/map_" + map.key + ".png");
    ASSERT_FALSE(image.empty()) << map.key;
    EXPECT_GE(image.cols, 600) << map.key;
    for (Eigen::Index i = 0; i < block.size(); ++i) values[static_cast<size_t>(i)] = map.value(block, i);
    const cv::Mat expected = renderMapImage(context.grid, values.data(),
                                            MapImageStyle{map.key, "", map.unit, map.signedQuantity},
                                            MapImageOptions());
    ASSERT_EQ(image.size(), expected.size()) << map.key;
    // The titles differ (the test does not rebuild them): compare below the title band.
    const cv::Rect below(0, 44, image.cols, image.rows - 44);
    EXPECT_EQ(cv::norm(image(below), expected(below), cv::NORM_INF), 0) << map.key;
  }
  EXPECT_FALSE(cv::imread(dir.path() + "/map_gnd_density.png").empty());
}

// The image written band by band is the image drawn whole, for bands of one row up to more than
// the image, on maps whose cells, frame, colour bar, tick labels, unit and scale bar all cross
// band edges somewhere: signed and positive, with NaN cells, a step ratio other than 1, a map
// lower than its colour bar, and no step (no scale bar).
TEST(PngMaps, ImageWrittenByBandsIsTheImageDrawnWhole) {
  struct Case {
    ScanGrid grid;
    bool signedQuantity;
    const char* unit;
  };
  const Case cases[] = {{ScanGrid{30, 41, 0.5, 0.5}, true, "Pa"},
                        {ScanGrid{9, 70, 1.0, 2.5}, false, "rad"},
                        {ScanGrid{4, 5, 0.0, 0.0}, true, ""},
                        {ScanGrid{120, 3, 0.1, 0.1}, false, "log10(1/m^2)"}};
  TempDir dir;
  for (const Case& c : cases) {
    std::vector<double> values(static_cast<size_t>(c.grid.pointCount()));
    for (size_t p = 0; p < values.size(); ++p)
      values[p] = (c.signedQuantity ? -2e6 : 1e6) + 3e5 * std::sin(0.37 * static_cast<double>(p));
    values[values.size() / 3] = std::numeric_limits<double>::quiet_NaN();
    const MapImageStyle style{"s_xy", "s_xy  stress, sample frame", c.unit, c.signedQuantity};
    const cv::Mat whole = renderMapImage(c.grid, values.data(), style, MapImageOptions());
    for (int band : {1, 7, 64, 100000}) {
      SCOPED_TRACE(std::to_string(c.grid.rows) + " x " + std::to_string(c.grid.columns) +
                   ", bands of " + std::to_string(band) + " rows");
      const std::string path = dir.path() + "/map.png";
      writeMapPng(path, c.grid,
                  [&](int64_t first, int64_t count, double* out) {
                    ASSERT_GE(first, 0);
                    ASSERT_LE(first + count, c.grid.pointCount());
                    std::copy(values.begin() + first, values.begin() + first + count, out);
                  },
                  style, MapImageOptions(), band);
      const cv::Mat written = cv::imread(path);
      ASSERT_EQ(written.size(), whole.size());
      EXPECT_EQ(cv::norm(written, whole, cv::NORM_INF), 0);
    }
  }
  // A file that cannot be made is named.
  try {
    writeMapPng(dir.path() + "/no-such-directory/map.png", cases[0].grid,
                [](int64_t, int64_t count, double* out) { std::fill(out, out + count, 1.0); },
                MapImageStyle{"e_xx", "e_xx", "", true}, MapImageOptions());
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("no-such-directory/map.png"), std::string::npos)
        << e.what();
  }
}

// The percentile read in passes is the one of the values sorted in memory, whatever the number
// of passes it takes (a small cap forces several), with NaN, infinities, many equal values and
// values that differ in the last digits.
TEST(PngMaps, StreamedPercentileIsThePercentileOfTheSortedValues) {
  std::vector<std::vector<double>> sets;
  std::vector<double> mixed;
  for (int i = 0; i < 20000; ++i)
    mixed.push_back(i % 97 == 0 ? std::numeric_limits<double>::quiet_NaN()
                    : i % 89 == 0 ? std::numeric_limits<double>::infinity()
                                  : std::sin(0.731 * i) * std::exp(0.0004 * i) - 0.2);
  sets.push_back(mixed);
  std::vector<double> ties(5000, 3.0);
  for (int i = 0; i < 50; ++i) ties[static_cast<size_t>(i * 7)] = 3.0 + i * 1e-15;
  ties[11] = -1.0;
  sets.push_back(ties);
  sets.push_back(std::vector<double>(10, std::numeric_limits<double>::quiet_NaN()));
  sets.push_back({42.0});
  for (size_t k = 0; k < sets.size(); ++k) {
    const std::vector<double>& values = sets[k];
    for (bool absolute : {false, true}) {
      std::vector<double> finite;
      for (double v : values)
        if (std::isfinite(v)) finite.push_back(absolute ? std::abs(v) : v);
      std::sort(finite.begin(), finite.end());
      for (double percent : {0.0, 1.0, 50.0, 99.0, 100.0}) {
        for (size_t cap : {size_t{8}, size_t{65536}}) {
          SCOPED_TRACE("set " + std::to_string(k) + (absolute ? " |v|" : "") + " at " +
                       std::to_string(percent) + " %, cap " + std::to_string(cap));
          const double got = streamedPercentile(
              [&](int64_t first, int64_t count, double* out) {
                std::copy(values.begin() + first, values.begin() + first + count, out);
              },
              static_cast<int64_t>(values.size()), percent, absolute, cap);
          if (finite.empty()) {
            EXPECT_TRUE(std::isnan(got));
            continue;
          }
          const size_t rank = static_cast<size_t>(
              std::llround(percent / 100.0 * static_cast<double>(finite.size() - 1)));
          EXPECT_EQ(got, finite[rank]);
        }
      }
    }
  }
}

}  // namespace
}  // namespace hrstrain
