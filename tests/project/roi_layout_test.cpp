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
    int width, height, roiSize, count, margin;
    double radius;
    int expectedCount;
  } cases[] = {
      {480, 480, 256, 20, 16, 0, 20},
      {640, 640, 256, 20, 16, 0, 20},
      {1200, 1000, 256, 20, 16, 0, 20},
      {480, 400, 256, 20, 16, 0, 20},
      {640, 480, 256, 48, 16, 0, 48},
      {400, 300, 256, 20, 16, 0, 10},
      // 300 and 320 px: the 16 px margin leaves one position per axis, the least margin (4 px)
      // two.
      {300, 300, 256, 20, 16, 0, 4},
      {320, 300, 256, 20, 16, 0, 4},
      {480, 480, 256, 20, 16, 240, 13},
      // Margin 4 on a 1000 px screen of radius 450: seven positions per axis (4, 127, 249, 372,
      // 495, 617, 740), of whose 49 squares 21 lie inside the disc (the outer ring's reach
      // 496 px from the centre, and the four with both reaches 373 px, do not).
      {1000, 1000, 256, 20, 4, 450, 20},
      // Smaller ROIs on binned patterns: the position step is an eighth of the ROI.
      {240, 240, 128, 20, 16, 0, 20},
      {336, 256, 128, 20, 16, 0, 20},
      {320, 240, 128, 20, 16, 0, 20},
      {120, 160, 64, 20, 16, 0, 20},
      {156, 128, 64, 20, 16, 0, 20},
      // 60 px with 32 px ROIs: the 16 px margin does not fit, the least margin leaves six
      // positions per axis.
      {60, 60, 32, 20, 16, 0, 20},
  };
  for (const auto& c : cases) {
    RoiLayoutRequest r;
    r.width = c.width;
    r.height = c.height;
    r.roiSize = c.roiSize;
    r.count = c.count;
    r.marginPx = c.margin;
    r.screenRadiusPx = c.radius;
    const RoiCorners corners = layout(r);
    const int s = c.roiSize;
    const int step = roiPositionStepPx(s);
    const std::string label =
        std::to_string(c.width) + " x " + std::to_string(c.height) + ", ROI " + std::to_string(s);
    // The margin is kept where two positions per axis fit inside it; otherwise it is reduced
    // to the least margin the estimators need, never to 0.
    const bool marginKept =
        c.width - 2 * c.margin - s >= step && c.height - 2 * c.margin - s >= step;
    const int margin = marginKept ? c.margin : MIN_ROI_MARGIN_PX;
    EXPECT_EQ(corners.rows(), c.expectedCount) << label;
    std::set<std::pair<int, int>> distinct;
    int minX = c.width, maxX = -1, minY = c.height, maxY = -1;
    for (Eigen::Index i = 0; i < corners.rows(); ++i) {
      const int x = corners(i, 0), y = corners(i, 1);
      // Inside the pattern with the margin (at least the least margin: no ROI touches the
      // edge).
      EXPECT_GE(x, margin) << label;
      EXPECT_LE(x + s, c.width - margin) << label;
      EXPECT_GE(y, margin) << label;
      EXPECT_LE(y + s, c.height - margin) << label;
      // Inside the disc: all four corners of the square.
      if (c.radius > 0) {
        for (int dx : {0, s}) {
          for (int dy : {0, s}) {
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
    const int roomX = c.width - s - 2 * margin;
    const int roomY = c.height - s - 2 * margin;
    if (c.radius == 0) {
      EXPECT_GE(maxX - minX, roomX - step) << label;
      EXPECT_GE(maxY - minY, roomY - step) << label;
    } else {
      EXPECT_GT(maxX - minX, 0) << label;
      EXPECT_GT(maxY - minY, 0) << label;
    }
  }
}

// The default size: the largest supported size up to 8/15 of the shorter side, at most 256
// (hand-worked: 8/15 of 240 is 128, of 160 is 85.3 -> 80, of 288 is 153.6 -> 144 = 16 x 9, of
// 336 x 256's 256 is 136.5 -> 128, of 128 is 68.3 -> 64, of 60 is 32); and the sizes accepted.
TEST(RoiLayout, DefaultSizeFollowsTheShorterSideAndIsFftFriendly) {
  const struct {
    int width, height, expected;
  } cases[] = {
      {60, 60, 32},      {120, 120, 64}, {160, 160, 80},  {240, 240, 128}, {320, 240, 128},
      {336, 256, 128},   {156, 128, 64}, {320, 288, 144}, {480, 480, 256}, {640, 640, 256},
      {1244, 1024, 256}, {40, 400, 32},  {39, 400, 0},
  };
  for (const auto& c : cases) {
    const int size = defaultRoiSize(c.width, c.height);
    EXPECT_EQ(size, c.expected) << c.width << " x " << c.height;
    EXPECT_EQ(defaultRoiSize(c.height, c.width), c.expected) << "transposed";
    if (size > 0) {
      EXPECT_TRUE(isSupportedRoiSize(size)) << size;
    }
  }
  for (int s : {32, 48, 64, 80, 96, 128, 144, 160, 192, 240, 256, 288, 320, 480, 512, 1024})
    EXPECT_TRUE(isSupportedRoiSize(s)) << s;
  // Not a multiple of 16, a factor 7 or 11, outside 32 .. 1024.
  for (int s : {0, 16, 40, 100, 112, 176, 250, 255, 257, 1040, 1280, 2048})
    EXPECT_FALSE(isSupportedRoiSize(s)) << s;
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
  // 256 px ROIs from 304 px on (one ROI, the least margin twice and one position step: 296).
  for (int size = 304; size <= 640; size += 16) {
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
      // A ROI against the edge is never laid out: 256 px patterns do not hold one 256 px ROI.
      {256, 256, 20, 0, "are smaller than one 256 x 256 ROI with 4 px to each edge"},
      {270, 270, 20, 0, "hold only 1 distinct"},
      {270, 1024, 6, 0, "none that differ along both axes"},
      {288, 1024, 6, 0, "none that differ along both axes"},
      {320, 270, 20, 0, "none that differ along both axes"},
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

// The distance of each ROI to each of the four edges, against the least margin: the first ROI
// short of it is named with the edge and its distance; exactly the margin passes.
TEST(RoiLayout, ClearOfEdgeNamesTheRoiTheEdgeAndTheDistance) {
  const struct {
    int x, y;  // the second ROI's corner (64 px ROIs in 200 x 100 px patterns)
    const char* expected;  // "" = accepted
  } cases[] = {
      {4, 4, ""},
      {132, 32, ""},
      {3, 20, "ROI 1 (corner x 3, y 20, 64 px) lies 3 px from the left edge"},
      {20, 0, "lies 0 px from the top edge"},
      {133, 20, "lies 3 px from the right edge"},
      {20, 34, "lies 2 px from the bottom edge of the 200 x 100 px patterns; at least 4 px"},
  };
  for (const auto& c : cases) {
    RoiCorners corners(2, 2);
    corners << 50, 20, c.x, c.y;
    std::string message;
    const bool clear = roisClearOfEdge(RoiSet{64, corners}, 200, 100, 4, &message);
    EXPECT_EQ(clear, *c.expected == 0) << c.x << " " << c.y << ": " << message;
    if (*c.expected) EXPECT_NE(message.find(c.expected), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace hrstrain
