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
// edges x .. x + ROI_SIZE and y .. y + ROI_SIZE.
bool insideDisc(int x, int y, int width, int height, double radius) {
  if (radius <= 0) return true;
  const double cx = 0.5 * width, cy = 0.5 * height;
  const double dx = std::max(std::abs(x - cx), std::abs(x + ROI_SIZE - cx));
  const double dy = std::max(std::abs(y - cy), std::abs(y + ROI_SIZE - cy));
  return dx * dx + dy * dy <= radius * radius;
}

// Positions of the top-left corner along one axis of `length` px.
std::vector<int> axisPositions(int length, int margin, int maxPositions) {
  int lo = margin, hi = length - margin - ROI_SIZE;
  if (hi < lo) {  // margin does not fit: shrink it evenly
    lo = (length - ROI_SIZE) / 2;
    hi = length - ROI_SIZE - lo;
    if (hi < lo) std::swap(lo, hi);
  }
  const int span = hi - lo;
  const int n = std::max(1, std::min(maxPositions, 1 + span / ROI_POSITION_STEP_PX));
  std::vector<int> positions;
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

bool layoutRois(const RoiLayoutRequest& r, RoiCorners* corners, std::string* message) {
  const std::string size = std::to_string(r.width) + " x " + std::to_string(r.height) + " px";
  if (r.width < ROI_SIZE || r.height < ROI_SIZE) {
    *message = "patterns of " + size + " are smaller than one 256 x 256 ROI";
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
  int margin = std::max(0, r.marginPx);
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
      if (margin == 0) break;
      margin = 0;
    }
    candidates.clear();
    const std::vector<int> xs = axisPositions(r.width, margin, perAxis);
    const std::vector<int> ys = axisPositions(r.height, margin, perAxis);
    for (int y : ys)
      for (int x : xs)
        if (insideDisc(x, y, r.width, r.height, r.screenRadiusPx)) candidates.push_back({x, y});
    if (spread()) break;
  }
  if (!spread()) {
    *message = "patterns of " + size + " hold only " + std::to_string(candidates.size()) +
               " distinct 256 x 256 ROI position(s)" +
               (r.screenRadiusPx > 0 ? " inside the round screen" : "") +
               ", or none that differ along both axes; at least " +
               std::to_string(MIN_ROI_COUNT) +
               " spread over both axes are needed (patterns of 288 x 288 px or more)";
    return false;
  }

  const int count = std::min<int>(r.count, static_cast<int>(candidates.size()));
  std::vector<char> taken(candidates.size(), 0);
  std::vector<double> nearest(candidates.size(), std::numeric_limits<double>::infinity());
  std::vector<Corner> chosen;
  // First: nearest the middle of the pattern.
  const double mx = 0.5 * (r.width - ROI_SIZE), my = 0.5 * (r.height - ROI_SIZE);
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

bool roisInsidePattern(const RoiCorners& corners, int width, int height, double screenRadiusPx,
                       std::string* message) {
  for (Eigen::Index i = 0; i < corners.rows(); ++i) {
    const int x = corners(i, 0), y = corners(i, 1);
    const bool inside = x >= 0 && y >= 0 && static_cast<int64_t>(x) + ROI_SIZE <= width &&
                        static_cast<int64_t>(y) + ROI_SIZE <= height;
    if (!inside || !insideDisc(x, y, width, height, screenRadiusPx)) {
      *message = "ROI " + std::to_string(i) + " (corner x " + std::to_string(x) + ", y " +
                 std::to_string(y) + ") does not lie inside the " + std::to_string(width) +
                 " x " + std::to_string(height) + " px patterns" +
                 (inside ? " within the round screen of radius " +
                               std::to_string(static_cast<long>(screenRadiusPx)) + " px"
                         : std::string(": a 256 x 256 ROI needs 0 <= x <= ") +
                               std::to_string(width - ROI_SIZE) + " and 0 <= y <= " +
                               std::to_string(height - ROI_SIZE));
      return false;
    }
  }
  return true;
}

}  // namespace hrstrain
