#include "map/point_groups.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

namespace hrstrain {

PointGroups groupPoints(const ResolvedRun& run, int64_t first, int64_t end, double tolerance) {
  PointGroups groups;
  const int64_t total = static_cast<int64_t>(run.points.size());
  first = std::clamp<int64_t>(first, 0, total);
  end = end < 0 ? total : std::clamp<int64_t>(end, first, total);
  groups.first = first;
  const size_t n = static_cast<size_t>(end - first);
  groups.patternCentreOfPoint.assign(n, -1);
  groups.orientationOfPoint.assign(n, -1);
  // Cells of the tolerance grid -> groups. A centre joins a group of its own cell or of a
  // neighbouring cell when it lies within the tolerance of that group's centre, so that two
  // centres a hair apart on either side of a cell edge still share one group.
  using Cell = std::tuple<int64_t, int64_t, int64_t>;
  std::multimap<Cell, int32_t> cells;
  // (phase, Bunge angles): two phases at one orientation have two stiffnesses.
  std::map<std::pair<int, std::array<double, 3>>, int32_t> orientationIndex;
  for (size_t i = 0; i < n; ++i) {
    const PointIndexing& p = run.points[static_cast<size_t>(first) + i];
    if (p.status != IndexingStatus::Indexed) continue;

    const std::array<double, 3> euler = {p.phi1, p.Phi, p.phi2};
    const auto key = std::make_pair(p.phase, euler);
    auto found = orientationIndex.find(key);
    if (found == orientationIndex.end()) {
      found = orientationIndex.emplace(key, static_cast<int32_t>(groups.orientations.size()))
                  .first;
      groups.orientations.push_back(euler);
      groups.orientationPhase.push_back(p.phase);
    }
    groups.orientationOfPoint[i] = found->second;

    const PatternCentre pc = patternCentreOf(run, static_cast<size_t>(first) + i);
    const Cell cell{std::llround(pc.x / tolerance), std::llround(pc.y / tolerance),
                    std::llround(pc.z / tolerance)};
    int32_t group = -1;
    for (int64_t dx = -1; dx <= 1 && group < 0; ++dx)
      for (int64_t dy = -1; dy <= 1 && group < 0; ++dy)
        for (int64_t dz = -1; dz <= 1 && group < 0; ++dz) {
          const Cell near{std::get<0>(cell) + dx, std::get<1>(cell) + dy,
                          std::get<2>(cell) + dz};
          const auto range = cells.equal_range(near);
          for (auto it = range.first; it != range.second; ++it) {
            const PatternCentre& q = groups.patternCentres[static_cast<size_t>(it->second)];
            if (std::abs(q.x - pc.x) <= tolerance && std::abs(q.y - pc.y) <= tolerance &&
                std::abs(q.z - pc.z) <= tolerance) {
              group = it->second;
              break;
            }
          }
        }
    if (group < 0) {
      group = static_cast<int32_t>(groups.patternCentres.size());
      groups.patternCentres.push_back(pc);
      cells.emplace(cell, group);
    }
    groups.patternCentreOfPoint[i] = group;
  }
  return groups;
}

}  // namespace hrstrain
