// PNG maps: colours at known points, range, layout and the files of the writer.

#include <cmath>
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
  for (const MapDescriptor& map : mapTable()) {
    const cv::Mat image = cv::imread(dir.path() + "/map_" + map.key + ".png");
    ASSERT_FALSE(image.empty()) << map.key;
    EXPECT_GE(image.cols, 600) << map.key;
  }
  EXPECT_FALSE(cv::imread(dir.path() + "/map_gnd_density.png").empty());
}

}  // namespace
}  // namespace hrstrain
