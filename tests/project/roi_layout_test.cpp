// The default ROI layout: inside the pattern (and the round screen), spread over both axes,
// deterministic, and fewer ROIs, not a failure, on smaller patterns.
#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "project/roi_layout.h"

namespace hrstrain {
namespace {

RoiCorners layout(const RoiLayoutRequest& request) {
  RoiCorners corners;
  std::string message;
  EXPECT_TRUE(layoutRois(request, &corners, &message))
      << request.width << " x " << request.height << ": " << message;
  return corners;
}

TEST(RoiLayout, InsideDistinctAndSpreadForManySizes) {
  const struct {
    int width, height, count, margin;
    double radius;
    int expectedCount;
  } cases[] = {
      {480, 480, 20, 16, 0, 20},    {640, 640, 20, 16, 0, 20},  {1200, 1000, 20, 16, 0, 20},
      {480, 400, 20, 16, 0, 20},    {640, 480, 48, 16, 0, 48},  {400, 300, 20, 16, 0, 10},
      {300, 300, 20, 16, 0, 4},     {320, 300, 20, 16, 0, 6},   {480, 480, 20, 16, 240, 13},
      {1000, 1000, 20, 0, 450, 13}, {288, 1024, 6, 16, 0, 6},
  };
  for (const auto& c : cases) {
    RoiLayoutRequest r;
    r.width = c.width;
    r.height = c.height;
    r.count = c.count;
    r.marginPx = c.margin;
    r.screenRadiusPx = c.radius;
    const RoiCorners corners = layout(r);
    const std::string label = std::to_string(c.width) + " x " + std::to_string(c.height);
    // The margin is kept where two positions per axis fit inside it; otherwise it is dropped.
    const bool marginKept = c.width - 2 * c.margin - LEGACY_ROI_SIZE >= roiPositionStepPx(LEGACY_ROI_SIZE) &&
                            c.height - 2 * c.margin - LEGACY_ROI_SIZE >= roiPositionStepPx(LEGACY_ROI_SIZE);
    const int margin = marginKept ? c.margin : 0;
    EXPECT_EQ(corners.rows(), c.expectedCount) << label;
    std::set<std::pair<int, int>> distinct;
    int minX = c.width, maxX = -1, minY = c.height, maxY = -1;
    for (Eigen::Index i = 0; i < corners.rows(); ++i) {
      const int x = corners(i, 0), y = corners(i, 1);
      // Inside the pattern, and inside the margin where it is kept.
      EXPECT_GE(x, 0) << label;
      EXPECT_GE(y, 0) << label;
      EXPECT_LE(x + LEGACY_ROI_SIZE, c.width) << label;
      EXPECT_LE(y + LEGACY_ROI_SIZE, c.height) << label;
      EXPECT_GE(x, margin) << label;
      EXPECT_LE(x + LEGACY_ROI_SIZE, c.width - margin) << label;
      EXPECT_GE(y, margin) << label;
      EXPECT_LE(y + LEGACY_ROI_SIZE, c.height - margin) << label;
      // Inside the disc: all four corners of the square.
      if (c.radius > 0) {
        for (int dx : {0, int{LEGACY_ROI_SIZE}}) {
          for (int dy : {0, int{LEGACY_ROI_SIZE}}) {
            EXPECT_LE(std::hypot(x + dx - c.width / 2.0, y + dy - c.height / 2.0),
                      c.radius + 1e-9)
                << label;
          }
        }
      }
      distinct.insert({x, y});
      minX = std::min(minX, x);
      maxX = std::max(maxX, x);
      minY = std::min(minY, y);
      maxY = std::max(maxY, y);
    }
    EXPECT_EQ(static_cast<Eigen::Index>(distinct.size()), corners.rows()) << label;
    // Spread: along each axis where there is room, the ROIs reach from one end of the room to
    // the other (within one position step), so the fit sees directions across the screen.
    const int roomX = c.width - LEGACY_ROI_SIZE - 2 * margin;
    const int roomY = c.height - LEGACY_ROI_SIZE - 2 * margin;
    if (c.radius == 0) {
      EXPECT_GE(maxX - minX, roomX - roiPositionStepPx(LEGACY_ROI_SIZE)) << label;
      EXPECT_GE(maxY - minY, roomY - roiPositionStepPx(LEGACY_ROI_SIZE)) << label;
    } else {
      EXPECT_GT(maxX - minX, 0) << label;
      EXPECT_GT(maxY - minY, 0) << label;
    }
  }
}

TEST(RoiLayout, DeterministicSortedAndALargerCountOnlyAdds) {
  RoiLayoutRequest r;
  r.width = 640;
  r.height = 480;
  r.count = 12;
  const RoiCorners twelve = layout(r);
  EXPECT_EQ(layout(r), twelve);
  for (Eigen::Index i = 1; i < twelve.rows(); ++i)
    EXPECT_TRUE(twelve(i - 1, 1) < twelve(i, 1) ||
                (twelve(i - 1, 1) == twelve(i, 1) && twelve(i - 1, 0) < twelve(i, 0)));
  r.count = 20;
  const RoiCorners twenty = layout(r);
  std::set<std::pair<int, int>> more;
  for (Eigen::Index i = 0; i < twenty.rows(); ++i) more.insert({twenty(i, 0), twenty(i, 1)});
  for (Eigen::Index i = 0; i < twelve.rows(); ++i)
    EXPECT_TRUE(more.count({twelve(i, 0), twelve(i, 1)})) << i;
}

TEST(RoiLayout, CountDegradesWithPatternSizeAndTooSmallIsRefused) {
  int previous = 0;
  for (int size = 288; size <= 640; size += 16) {
    RoiLayoutRequest r;
    r.width = r.height = size;
    const int count = static_cast<int>(layout(r).rows());
    EXPECT_GE(count, previous) << size;
    EXPECT_LE(count, DEFAULT_ROI_COUNT);
    previous = count;
  }
  EXPECT_EQ(previous, DEFAULT_ROI_COUNT);

  const struct {
    int width, height, count;
    double radius;
    const char* expected;
  } refused[] = {
      {200, 480, 20, 0, "patterns of 200 x 480 px are smaller than one 256 x 256 ROI"},
      {256, 256, 20, 0, "hold only 1 distinct"},
      {256, 1024, 6, 0, "none that differ along both axes"},
      {320, 260, 20, 0, "none that differ along both axes"},
      {480, 480, 3, 0, "[rois] count is 3"},
      {480, 480, 20, 150, "inside the round screen"},
  };
  for (const auto& c : refused) {
    RoiLayoutRequest r;
    r.width = c.width;
    r.height = c.height;
    r.count = c.count;
    r.screenRadiusPx = c.radius;
    RoiCorners corners;
    std::string message;
    EXPECT_FALSE(layoutRois(r, &corners, &message));
    EXPECT_NE(message.find(c.expected), std::string::npos) << message;
  }
}

TEST(RoiLayout, InsideCheckNamesTheFirstRoiOutside) {
  RoiCorners corners(2, 2);
  corners << 0, 0, 300, 10;
  std::string message;
  EXPECT_TRUE(roisInsidePattern(RoiSet{LEGACY_ROI_SIZE, corners}, 556, 300, 0, &message));
  EXPECT_FALSE(roisInsidePattern(RoiSet{LEGACY_ROI_SIZE, corners}, 555, 300, 0, &message));
  EXPECT_EQ(message, "ROI 1 (corner x 300, y 10) does not lie inside the 555 x 300 px patterns: "
                     "a 256 x 256 ROI needs 0 <= x <= 299 and 0 <= y <= 44");
  EXPECT_FALSE(roisInsidePattern(RoiSet{LEGACY_ROI_SIZE, corners}, 556, 300, 200, &message));
  EXPECT_NE(message.find("ROI 0"), std::string::npos);
  EXPECT_NE(message.find("round screen of radius 200 px"), std::string::npos);
}

}  // namespace
}  // namespace hrstrain
