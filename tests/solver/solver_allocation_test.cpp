// The per-point path (shift mapping and solve) must not touch the heap once the per-thread
// vectors exist. Counts calls into the C allocator, which Eigen and operator new both use.

#include <cmath>
#include <cstddef>
#include <functional>
#include <vector>

#include <Eigen/SVD>
#include <gtest/gtest.h>

#include "solver/solver.h"

extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_calloc(std::size_t count, std::size_t size);
extern "C" void* __libc_realloc(void* pointer, std::size_t size);

namespace {
bool counting = false;
long allocations = 0;
}  // namespace

extern "C" void* malloc(std::size_t size) {
  if (counting) ++allocations;
  return __libc_malloc(size);
}
extern "C" void* calloc(std::size_t count, std::size_t size) {
  if (counting) ++allocations;
  return __libc_calloc(count, size);
}
extern "C" void* realloc(void* pointer, std::size_t size) {
  if (counting) ++allocations;
  return __libc_realloc(pointer, size);
}

namespace hrstrain {
namespace {

long allocationsDuring(const std::function<void()>& work) {
  allocations = 0;
  counting = true;
  work();
  counting = false;
  return allocations;
}

TEST(SolverAllocation, PerPointPathAllocatesNothing) {
  RunConfig config;
  config.patternWidth = 1000;
  config.patternHeight = 1000;
  RoiCorners corners(12, 2);
  for (int i = 0; i < 12; ++i) corners.row(i) << 40 + 220 * (i % 4), 60 + 300 * (i / 4);
  const RoiGeometry geometry = buildRoiGeometry(config, corners);
  const DesignMatrix design = buildDesignMatrix(geometry);
  const DeformationSolver solver(design);
  Eigen::VectorXd rhs(24), fitted(24);
  GradientVector g;
  double r2 = 0;

  // The counter itself works: Eigen's own least-squares solve uses a heap temporary.
  Eigen::BDCSVD<Eigen::MatrixXd> svd(design, Eigen::ComputeFullU | Eigen::ComputeFullV);
  rhs.setOnes();
  EXPECT_GT(allocationsDuring([&] { g = svd.solve(rhs); }), 0);

  const long count = allocationsDuring([&] {
    for (int point = 0; point < 3; ++point) {
      for (int l = 0; l < 12; ++l)
        mapRoiShift(l, 0.1 * l, -0.05 * point, geometry, config.pixelSize, config.sampleTilt,
                    rhs);
      r2 = solver.solveDeformation(rhs, fitted, g);
    }
  });
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(std::isfinite(r2));
}

}  // namespace
}  // namespace hrstrain
