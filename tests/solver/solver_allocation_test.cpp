// The per-point path (shift mapping, solve and the point's precision) must not touch the heap once the per-thread
// vectors exist. Counts calls into the C allocator, which Eigen and operator new both use.

#include <cmath>
#include <cstddef>
#include <functional>
#include <vector>

#include <Eigen/SVD>
#include <gtest/gtest.h>

#include "solver/precision.h"
#include "solver/solver.h"

#include "support/allocation_counter.h"

namespace hrstrain {
namespace {

TEST(SolverAllocation, PerPointPathAllocatesNothing) {
  RunValues config;
  config.patternWidth = 1000;
  config.patternHeight = 1000;
  RoiCorners corners(12, 2);
  for (int i = 0; i < 12; ++i) corners.row(i) << 40 + 220 * (i % 4), 60 + 300 * (i / 4);
  const RoiGeometry geometry = buildRoiGeometry(config, corners);
  const DesignMatrix design = buildDesignMatrix(geometry);
  const DeformationSolver solver(design);
  Eigen::VectorXd rhs(24), fitted(24), measured(24);
  GradientVector g;
  double r2 = 0;
  PrecisionWorkspace workspace(12);
  const Eigen::MatrixXd shape = Eigen::MatrixXd::Identity(24, 24);
  const Matrix6d stiffness = buildSampleStiffness(0.1, 0.2, 0.3, 165e9, 64e9, 79e9);
  PointPrecision precision;

  // The counter itself works: Eigen's own least-squares solve uses a heap temporary.
  Eigen::BDCSVD<Eigen::MatrixXd> svd(design, Eigen::ComputeFullU | Eigen::ComputeFullV);
  rhs.setOnes();
  EXPECT_GT(allocationsDuring([&] { g = svd.solve(rhs); }), 0);

  const long count = allocationsDuring([&] {
    for (int point = 0; point < 3; ++point) {
      for (int l = 0; l < 12; ++l)
        mapRoiShift(l, 0.1 * l * l, -0.05 * point, geometry, config.pixelSize,
                    config.sampleTilt, rhs);
      measured = rhs;
      r2 = solver.solveDeformation(rhs, fitted, g);
      precision = pointPrecision(solver, measured, fitted, shape, geometry, config.pixelSize,
                                 config.sampleTilt, stiffness, workspace);
    }
  });
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(std::isfinite(r2));
  EXPECT_TRUE(precision.strain.allFinite());
}

}  // namespace
}  // namespace hrstrain
