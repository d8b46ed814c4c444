#include "project/roi_layout.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

namespace hrstrain {
namespace {

struct Corner {
  int x;
  int y;
};

// Farthest distance of a ROI's outline from the disc centre (W/2, H/2): the ROI covers pixel
// edges x .. x + size and y .. y + size.
bool insideDisc(int x, int y, int size, int width, int height, double radius) {
  if (radius <= 0) return true;
  const double cx = 0.5 * width, cy = 0.5 * height;
  const double dx = std::max(std::abs(x - cx), std::abs(x + size - cx));
  const double dy = std::max(std::abs(y - cy), std::abs(y + size - cy));
  return dx * dx + dy * dy <= radius * radius;
}

// Positions of the top-left corner of a size px ROI along one axis of `length` px; none when
// not even MIN_ROI_MARGIN_PX fits on both sides.
std::vector<int> axisPositions(int length, int size, int margin, int maxPositions) {
  std::vector<int> positions;
  int lo = margin, hi = length - margin - size;
  if (hi < lo) {  // margin does not fit: shrink it evenly, down to the least margin
    lo = (length - size) / 2;
    hi = length - size - lo;
    if (hi < lo) std::swap(lo, hi);
    if (lo < MIN_ROI_MARGIN_PX || length - size - hi < MIN_ROI_MARGIN_PX) return positions;
  }
  const int span = hi - lo;
  const int n = std::max(1, std::min(maxPositions, 1 + span / roiPositionStepPx(size)));
  if (n == 1) {
    positions.push_back(lo + span / 2);
    return positions;
  }
  for (int k = 0; k < n; ++k)
    positions.push_back(
        lo + static_cast<int>(std::lround(static_cast<double>(k) * span / (n - 1))));
  return positions;
}

}  // namespace

int defaultRoiSize(int width, int height) {
  const int shorter = std::min(width, height);
  if (shorter < MIN_PATTERN_SIZE_PX) return 0;
  const int limit = std::min(LEGACY_ROI_SIZE, shorter * 8 / 15);
  for (int s = limit - limit % 16; s > MIN_ROI_SIZE; s -= 16)
    if (isSupportedRoiSize(s)) return s;
  return MIN_ROI_SIZE;
}

bool layoutRois(const RoiLayoutRequest& r, RoiCorners* corners, std::string* message) {
  const std::string size = std::to_string(r.width) + " x " + std::to_string(r.height) + " px";
  const int s = r.roiSize;
  const std::string roi = std::to_string(s) + " x " + std::to_string(s);
  if (r.width < s + 2 * MIN_ROI_MARGIN_PX || r.height < s + 2 * MIN_ROI_MARGIN_PX) {
    *message = "patterns of " + size + " are smaller than one " + roi + " ROI with " +
               std::to_string(MIN_ROI_MARGIN_PX) + " px to each edge";
    return false;
  }
  if (r.count < MIN_ROI_COUNT) {
    *message = "[rois] count is " + std::to_string(r.count) + "; at least " +
               std::to_string(MIN_ROI_COUNT) +
               " ROIs are needed for the eight unknowns of the displacement gradient";
    return false;
  }
  // Candidates with the requested margin; where they do not spread over both axes (the
  // least-squares fit needs ROI directions that do not all lie in one plane), without it.
  int margin = std::max(MIN_ROI_MARGIN_PX, r.marginPx);
  std::vector<Corner> candidates;
  auto spread = [&] {
    std::set<int> xs, ys;
    for (const Corner& c : candidates) {
      xs.insert(c.x);
      ys.insert(c.y);
    }
    return candidates.size() >= static_cast<size_t>(MIN_ROI_COUNT) && xs.size() >= 2 &&
           ys.size() >= 2;
  };
  // Enough candidates per axis for the count to spread, bounded by the position step.
  const int perAxis = std::max(7, static_cast<int>(std::ceil(std::sqrt(2.0 * r.count))));
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt == 1) {
      if (margin == MIN_ROI_MARGIN_PX) break;
      margin = MIN_ROI_MARGIN_PX;
    }
    candidates.clear();
    const std::vector<int> xs = axisPositions(r.width, s, margin, perAxis);
    const std::vector<int> ys = axisPositions(r.height, s, margin, perAxis);
    for (int y : ys)
      for (int x : xs)
        if (insideDisc(x, y, s, r.width, r.height, r.screenRadiusPx)) candidates.push_back({x, y});
    if (spread()) break;
  }
  if (!spread()) {
    *message = "patterns of " + size + " hold only " + std::to_string(candidates.size()) +
               " distinct " + roi + " ROI position(s)" +
               (r.screenRadiusPx > 0 ? " inside the round screen" : "") +
               ", or none that differ along both axes; at least " + std::to_string(MIN_ROI_COUNT) +
               " spread over both axes are needed (patterns of " +
               std::to_string(s + 2 * MIN_ROI_MARGIN_PX + roiPositionStepPx(s)) + " x " +
               std::to_string(s + 2 * MIN_ROI_MARGIN_PX + roiPositionStepPx(s)) +
               " px or more, or smaller ROIs: [rois] size_px)";
    return false;
  }

  const int count = std::min<int>(r.count, static_cast<int>(candidates.size()));
  std::vector<char> taken(candidates.size(), 0);
  std::vector<double> nearest(candidates.size(), std::numeric_limits<double>::infinity());
  std::vector<Corner> chosen;
  // First: nearest the middle of the pattern.
  const double mx = 0.5 * (r.width - s), my = 0.5 * (r.height - s);
  size_t next = 0;
  double best = std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < candidates.size(); ++i) {
    const double d = std::hypot(candidates[i].x - mx, candidates[i].y - my);
    if (d < best) {
      best = d;
      next = i;
    }
  }
  for (int k = 0; k < count; ++k) {
    taken[next] = 1;
    chosen.push_back(candidates[next]);
    double farthest = -1;
    size_t pick = 0;
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (taken[i]) continue;
      nearest[i] = std::min(nearest[i], std::hypot(candidates[i].x - candidates[next].x,
                                                   candidates[i].y - candidates[next].y));
      if (nearest[i] > farthest) {
        farthest = nearest[i];
        pick = i;
      }
    }
    next = pick;
  }
  std::sort(chosen.begin(), chosen.end(),
            [](const Corner& a, const Corner& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
  corners->resize(count, 2);
  for (int k = 0; k < count; ++k) {
    (*corners)(k, 0) = chosen[static_cast<size_t>(k)].x;
    (*corners)(k, 1) = chosen[static_cast<size_t>(k)].y;
  }
  return true;
}

bool roisInsidePattern(const RoiSet& rois, int width, int height, double screenRadiusPx,
                       std::string* message) {
  const RoiCorners& corners = rois.corners;
  const int s = rois.size;
  for (Eigen::Index i = 0; i < corners.rows(); ++i) {
    const int x = corners(i, 0), y = corners(i, 1);
    const bool inside = x >= 0 && y >= 0 && static_cast<int64_t>(x) + s <= width &&
                        static_cast<int64_t>(y) + s <= height;
    if (!inside || !insideDisc(x, y, s, width, height, screenRadiusPx)) {
      *message = "ROI " + std::to_string(i) + " (corner x " + std::to_string(x) + ", y " +
                 std::to_string(y) + ") does not lie inside the " + std::to_string(width) + " x " +
                 std::to_string(height) + " px patterns" +
                 (inside ? " within the round screen of radius " +
                               std::to_string(static_cast<long>(screenRadiusPx)) + " px"
                         : ": a " + std::to_string(s) + " x " + std::to_string(s) +
                               " ROI needs 0 <= x <= " + std::to_string(width - s) +
                               " and 0 <= y <= " + std::to_string(height - s));
      return false;
    }
  }
  return true;
}

bool roisClearOfEdge(const RoiSet& rois, int width, int height, int marginPx,
                     std::string* message) {
  const RoiCorners& corners = rois.corners;
  const int64_t s = rois.size;
  for (Eigen::Index i = 0; i < corners.rows(); ++i) {
    const int64_t x = corners(i, 0), y = corners(i, 1);
    const struct {
      const char* edge;
      int64_t distance;
    } sides[] = {{"left", x}, {"top", y}, {"right", width - (x + s)}, {"bottom", height - (y + s)}};
    for (const auto& side : sides)
      if (side.distance < marginPx) {
        *message = "ROI " + std::to_string(i) + " (corner x " + std::to_string(x) + ", y " +
                   std::to_string(y) + ", " + std::to_string(s) + " px) lies " +
                   std::to_string(side.distance) + " px from the " + side.edge +
                   " edge of the " + std::to_string(width) + " x " + std::to_string(height) +
                   " px patterns; at least " + std::to_string(marginPx) + " px are needed";
        return false;
      }
  }
  return true;
}

}  // namespace hrstrain
