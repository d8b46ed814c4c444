// The results block: which grid points it holds, failed points, and the packing that moves points
// between processes.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "results/map_table.h"
#include "results/scan_results.h"

namespace hrstrain {
namespace {

// Exercises the results container and the map table on small grids with hand-set values, without
// running a scan. The block tests translate grid positions to local columns, where -1 means the
// block does not hold the point. The packing test sends each point through a flat buffer of
// doubles into a second container and compares all arrays. The last test reads a filled container
// back through the table's accessors.
TEST(ScanResults, BlockHoldsItsConsecutivePointsOnly) {
  const ScanGrid grid{3, 4, 0.5, 0.5};
  const ScanResults tail(grid, 2, 10);  // points 10 and 11: the rest of the grid
  EXPECT_EQ(tail.size(), 2);
  EXPECT_EQ(tail.localIndex(2, 2), 0);
  EXPECT_EQ(tail.localIndex(2, 3), 1);
  EXPECT_EQ(tail.localIndex(2, 1), -1);
  EXPECT_EQ(tail.localIndex(3, 0), -1);  // outside the grid, though point 12 would follow
  EXPECT_EQ(tail.localIndex(0, 4), -1);  // column outside the grid
  EXPECT_EQ(tail.roiShifts.rows(), 4);
  EXPECT_TRUE(tail.strain.array().isNaN().all());
  EXPECT_EQ(tail.status[1], PointStatus::Pending);

  // Start 5 and count 3 hold points 5, 6 and 7. With 4 columns, (1, 1) is 1 * 4 + 1 = 5 and maps
  // to 0, while (2, 0) is 8, one past the end.
  const ScanResults middle(grid, 2, 5, 3);
  EXPECT_EQ(middle.size(), 3);
  EXPECT_EQ(middle.localIndex(grid.pointIndex(1, 1)), 0);
  EXPECT_EQ(middle.localIndex(grid.pointIndex(1, 3)), 2);
  EXPECT_EQ(middle.localIndex(grid.pointIndex(2, 0)), -1);
}

TEST(ScanResults, PackedPointUnpacksToTheSameValues) {
  const ScanGrid grid{2, 2, 0, 0};
  ScanResults from(grid, 3);
  double v = 0.125;
  for (int64_t i = 0; i < from.size(); ++i) {
    // The running v gives every cell its own value, so a swapped or skipped entry shows up.
    // Thirds, sevenths and elevenths have no exact binary form, so a detour through float would
    // show too.
    for (int k = 0; k < 9; ++k) from.displacementGradient(k, i) = v += 1.0 / 3;
    for (int k = 0; k < 6; ++k) from.strain(k, i) = v += 1.0 / 7;
    for (int k = 0; k < 3; ++k) from.rotation(k, i) = v += 1.0 / 11;
    from.fitQuality(i) = v += 0.5;
    for (int k = 0; k < 6; ++k) from.roiShifts(k, i) = -(v += 0.25);
    from.status[i] = PointStatus::RoiUnmeasured;
    from.grainId[i] = static_cast<int32_t>(7 + i);
    // The largest int32_t: a double carries it exactly, a float would round it to 2147483648.
    from.referenceId[i] = 2147483647;
  }
  // Done after the fill, so the NaN values replace real numbers and must survive packing as well.
  from.markFailed(2, PointStatus::PatternUnavailable);

  ScanResults to(grid, 3);
  std::vector<double> buffer(static_cast<size_t>(from.valuesPerPoint()));
  for (int64_t i = 0; i < from.size(); ++i) {
    from.packPoint(i, buffer.data());
    to.unpackPoint(i, buffer.data());
  }
  // NaN never equals itself, so the failed point needs the second clause to count as unchanged.
  auto same = [](const auto& a, const auto& b) {
    return ((a.array() == b.array()) || (a.array().isNaN() && b.array().isNaN())).all();
  };
  EXPECT_TRUE(same(to.displacementGradient, from.displacementGradient));
  EXPECT_TRUE(same(to.strain, from.strain));
  EXPECT_TRUE(same(to.rotation, from.rotation));
  EXPECT_TRUE(same(to.fitQuality, from.fitQuality));
  EXPECT_TRUE(same(to.roiShifts, from.roiShifts));
  EXPECT_EQ(to.status, from.status);
  EXPECT_EQ(to.grainId, from.grainId);
  EXPECT_EQ(to.referenceId, from.referenceId);
  EXPECT_EQ(to.status[2], PointStatus::PatternUnavailable);
  EXPECT_TRUE(std::isnan(to.strain(0, 2)));
}

TEST(MapTable, EveryScriptOfTheProgramsInWritingOrder) {
  std::vector<std::string> scripts;
  for (const MapDescriptor& map : mapTable())
    if (map.scriptFile != nullptr) scripts.push_back(map.scriptFile);
  const std::vector<std::string> expected = {
      "strain_tensor_e_{xx}.txt", "strain_tensor_e_{yy}.txt", "strain_tensor_e_{zz}.txt",
      "strain_tensor_e_{yz}.txt", "strain_tensor_e_{xz}.txt", "strain_tensor_e_{xy}.txt",
      "rotation_phi_x.txt",       "rotation_phi_y.txt",       "rotation_phi_z.txt",
      "coeff_determination.txt"};
  EXPECT_EQ(scripts, expected);
  // Each accessor reads its own array.
  ScanResults r(ScanGrid{1, 1, 0, 0}, 0);
  for (int k = 0; k < 6; ++k) r.strain(k, 0) = k;
  for (int k = 0; k < 3; ++k) r.rotation(k, 0) = 10 + k;
  r.fitQuality(0) = 20;
  const double values[10] = {0, 1, 2, 3, 4, 5, 10, 11, 12, 20};
  // Indexes the table directly, so these ten quantities must stay its first ten entries, in this
  // order.
  for (int k = 0; k < 10; ++k) EXPECT_EQ(mapTable()[k].value(r, 0), values[k]) << k;
  ASSERT_NE(findMap("phi_y"), nullptr);
  EXPECT_EQ(findMap("phi_y")->scriptFile, std::string("rotation_phi_y.txt"));
  EXPECT_EQ(findMap("no such map"), nullptr);
}

}  // namespace
}  // namespace hrstrain
