// Shift mapping, the least-squares deformation solve and its fit index.

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include <Eigen/LU>
#include <Eigen/SVD>
#include <gtest/gtest.h>

#include "solver/solver.h"

namespace hrstrain {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double PI = 3.141592653589793;

// A realistic detector: 1000 x 1000 pattern, convention 1, 70 degrees tilt, 12 ROIs in a
// 4 x 3 grid.
RunValues detectorConfig() {
  RunValues config;
  config.pcConvention = 1;
  config.patternWidth = 1000;
  config.patternHeight = 1000;
  config.pcX = 0.493;
  config.pcY = 0.433;
  config.pcZ = 0.728;
  config.pixelSize = 2.34e-5f;
  config.sampleTilt = 70;
  return config;
}

RoiCorners gridCorners() {
  RoiCorners c(12, 2);
  const int xs[4] = {40, 260, 480, 700};
  const int ys[3] = {60, 360, 660};
  for (int i = 0; i < 12; ++i) {
    c(i, 0) = xs[i % 4];
    c(i, 1) = ys[i / 4];
  }
  return c;
}

RoiCorners firstCorners(int n) { return gridCorners().topRows(n); }

// Up to three ROIs in different grid rows and columns. (ROIs on one image row see coplanar
// directions, which makes their rows of the system dependent.)
RoiCorners scatteredCorners(int n) {
  RoiCorners c(3, 2);
  c << 40, 60, 700, 360, 260, 660;
  return c.topRows(n);
}

struct Fit {
  GradientVector gradient;
  Eigen::VectorXd fitted;
  Eigen::VectorXd rhs;  // as built by mapRoiShift, before the solve consumes it
  double fitQuality;
};

// Maps every ROI's shift and solves, as one scan point does.
Fit solvePoint(const RunValues& config, const RoiCorners& corners, const std::vector<double>& shiftCol,
               const std::vector<double>& shiftRow) {
  const RoiGeometry geometry = buildRoiGeometry(config, corners);
  const DesignMatrix design = buildDesignMatrix(geometry);
  const DeformationSolver solver(design);
  const int n = static_cast<int>(corners.rows());
  Eigen::VectorXd rhs(2 * n);
  for (int l = 0; l < n; ++l)
    mapRoiShift(l, shiftCol[l], shiftRow[l], geometry, config.pixelSize, config.sampleTilt, rhs);
  Fit fit;
  fit.rhs = rhs;
  fit.fitted.resize(2 * n);
  fit.fitQuality = solver.solveDeformation(rhs, fit.fitted, fit.gradient);
  return fit;
}

bool allNaN(const Fit& fit) {
  return fit.gradient.array().isNaN().all() && fit.fitted.array().isNaN().all() &&
         std::isnan(fit.fitQuality);
}

bool bitIdentical(const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
  return a.size() == b.size() &&
         std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<size_t>(a.size())) == 0;
}

// G0..G7 of a sample-frame displacement gradient.
GradientVector gradientOf(const Eigen::Matrix3d& beta) {
  GradientVector g;
  g << beta(1, 1) - beta(2, 2), beta(1, 0), beta(1, 2), beta(2, 0), beta(2, 1),
      beta(0, 0) - beta(2, 2), beta(0, 1), beta(0, 2);
  return g;
}

// Shift (pixels) of the pattern at the centre of the ROI with corner (x, y) when the lattice is
// distorted by beta (sample frame), convention 1. Built from the detector physics, not from the
// solver's equations: the ray from the source point to the ROI centre, r in the detector frame,
// turns with the lattice to (I + beta) r in sample axes; the pattern feature moves to where the
// turned ray meets the detector plane (detector z = rZ).
std::pair<double, double> physicalShift(const RunValues& config, int x, int y,
                                        const Eigen::Matrix3d& beta) {
  const double ps = static_cast<double>(config.pixelSize);
  const double w = config.patternWidth;
  // Detector frame: x to smaller columns, y down the rows, z along the detector distance.
  const Eigen::Vector3d r(ps * (config.pcX * w - (x + 128)), ps * ((y + 128) - (1 - config.pcY) * w),
                          ps * config.pcZ * w);
  // Detector to sample axes: x and y flipped, then a turn about x by 90 degrees - tilt.
  const double t = PI * (90 - config.sampleTilt) / 180.0;
  Eigen::Matrix3d toSample;
  toSample << -1, 0, 0, 0, -std::cos(t), -std::sin(t), 0, -std::sin(t), std::cos(t);
  const Eigen::Vector3d turned =
      toSample.inverse() * ((Eigen::Matrix3d::Identity() + beta) * (toSample * r));
  const Eigen::Vector3d onDetector = turned * (r.z() / turned.z());
  const Eigen::Vector3d move = onDetector - r;
  // A move to smaller columns lengthens detector x; a move down the rows lengthens detector y.
  return {-move.x() / ps, move.y() / ps};
}

TEST(DeformationSolve, ZeroShiftsGiveZeroGradientAndUndefinedFit) {
  const std::vector<double> zero(12, 0.0);
  const Fit fit = solvePoint(detectorConfig(), gridCorners(), zero, zero);
  EXPECT_EQ(fit.rhs, Eigen::VectorXd::Zero(24));
  EXPECT_EQ(fit.gradient, GradientVector::Zero());
  EXPECT_TRUE(std::isnan(fit.fitQuality));  // ssRes = ssTot = 0
}

TEST(DeformationSolve, RecoversAPhysicalGradient) {
  // The shifts come from ray geometry alone, so this ties together the signs and frames of the
  // pattern-centre vector, the direction Jacobian, the shift mapping and the design matrix.
  Eigen::Matrix3d shape;
  shape << 0.8, -1.3, 0.6, 1.7, -0.4, -0.9, 0.3, 1.1, 0.5;  // beta_zz non-zero on purpose
  const RunValues config = detectorConfig();
  const RoiCorners corners = gridCorners();
  double previousError = 0;
  for (double magnitude : {1e-4, 1e-5}) {
    SCOPED_TRACE(magnitude);
    const Eigen::Matrix3d beta = magnitude * shape;
    std::vector<double> cols, rows;
    for (int i = 0; i < 12; ++i) {
      const auto shift = physicalShift(config, corners(i, 0), corners(i, 1), beta);
      cols.push_back(shift.first);
      rows.push_back(shift.second);
    }
    const Fit fit = solvePoint(config, corners, cols, rows);
    const double error = (fit.gradient - gradientOf(beta)).cwiseAbs().maxCoeff();
    // The solver is first-order exact; what remains is second order in beta.
    EXPECT_LT(error, 5 * magnitude * magnitude) << fit.gradient.transpose();
    EXPECT_GT(fit.fitQuality, 1 - 1e-8);
    if (previousError > 0) {
      EXPECT_LT(error, previousError / 50);
    }
    previousError = error;
  }

  // A hydrostatic part does not turn any ray: no shift, and no change of G.
  const auto shift = physicalShift(config, 200, 100, 1e-3 * Eigen::Matrix3d::Identity());
  EXPECT_NEAR(shift.first, 0.0, 1e-9);
  EXPECT_NEAR(shift.second, 0.0, 1e-9);
}

TEST(DeformationSolve, PixelSizeCancels) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-2, 2);
  std::vector<double> cols, rows;
  for (int i = 0; i < 12; ++i) {
    cols.push_back(u(rng));
    rows.push_back(u(rng));
  }
  RunValues config = detectorConfig();
  config.pixelSize = 1.0f;
  const Fit reference = solvePoint(config, gridCorners(), cols, rows);
  for (float k : {2.34e-5f, 7.0f, 0.05f}) {
    config.pixelSize = k;
    const Fit scaled = solvePoint(config, gridCorners(), cols, rows);
    EXPECT_TRUE(scaled.gradient.isApprox(reference.gradient, 1e-10)) << k;
    EXPECT_NEAR(scaled.fitQuality, reference.fitQuality, 1e-12) << k;
  }
  EXPECT_LT(reference.fitQuality, 0.9);  // random shifts do not fit a gradient
}

TEST(DeformationSolve, FewerThanFourRoisFitExactlyWithMinimumNorm) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-2, 2);
  for (int n : {1, 2, 3}) {
    SCOPED_TRACE(n);
    std::vector<double> cols, rows;
    for (int i = 0; i < n; ++i) {
      cols.push_back(u(rng));
      rows.push_back(u(rng));
    }
    const RunValues config = detectorConfig();
    const Fit fit = solvePoint(config, scatteredCorners(n), cols, rows);
    const DesignMatrix a = buildDesignMatrix(buildRoiGeometry(config, scatteredCorners(n)));
    // Minimum-norm solution of an underdetermined system with independent rows.
    const Eigen::VectorXd minimumNorm =
        a.transpose() * (a * a.transpose()).inverse() * fit.rhs;
    EXPECT_TRUE(fit.gradient.isApprox(minimumNorm, 1e-8)) << fit.gradient.transpose();
    EXPECT_TRUE(fit.fitted.isApprox(fit.rhs, 1e-10));
    EXPECT_NEAR(fit.fitQuality, 1.0, 1e-12);
  }
}

TEST(ShiftMapping, EachRoiWritesOnlyItsOwnTwoEntries) {
  const RunValues config = detectorConfig();
  const RoiGeometry geometry = buildRoiGeometry(config, gridCorners());
  for (int l = 0; l < 12; ++l) {
    Eigen::VectorXd rhs = Eigen::VectorXd::Constant(24, 12345.0);
    mapRoiShift(l, 1.5, -0.75, geometry, config.pixelSize, config.sampleTilt, rhs);
    for (int k = 0; k < 24; ++k) {
      if (k / 2 == l)
        EXPECT_NE(rhs(k), 12345.0) << l << " " << k;
      else
        EXPECT_EQ(rhs(k), 12345.0) << l << " " << k;
    }
  }
}

TEST(ShiftMapping, RoiOnThePatternCentreAtNinetyDegrees) {
  RunValues config = detectorConfig();
  config.pcX = 0.5;
  config.pcY = 0.5;
  config.sampleTilt = 90;
  config.pixelSize = 0.25f;
  RoiCorners centred(1, 2);
  centred << 372, 372;
  const RoiGeometry geometry = buildRoiGeometry(config, centred);
  const double rZ = 0.25 * 0.728 * 1000;
  const double shifts[][2] = {{1.5, 0}, {0, -2.25}, {0.3, 0.7}};
  for (const auto& s : shifts) {
    Eigen::VectorXd rhs(2);
    mapRoiShift(0, s[0], s[1], geometry, config.pixelSize, config.sampleTilt, rhs);
    EXPECT_NEAR(rhs(0), rZ * (-s[1]) * 0.25, 1e-12);
    EXPECT_NEAR(rhs(1), rZ * s[0] * 0.25, 1e-12);
  }
}

TEST(DeformationSolve, NonFiniteInputGivesNaNEverywhere) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    float pixelSize;
    double shiftCol5;
    double shiftRow5;
    int roiCount;
  } cases[] = {
      {"zero pixel size", 0.0f, 0.5, 0.5, 12},
      {"NaN pixel size", std::numeric_limits<float>::quiet_NaN(), 0.5, 0.5, 12},
      {"NaN column shift", 2.34e-5f, NaN, 0.5, 12},
      {"NaN row shift", 2.34e-5f, 0.5, NaN, 12},
      {"infinite shift", 2.34e-5f, inf, 0.5, 12},
      {"NaN shift, underdetermined", 2.34e-5f, NaN, 0.5, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunValues config = detectorConfig();
    config.pixelSize = c.pixelSize;
    std::vector<double> cols(12, 0.25), rows(12, -0.5);
    cols[5] = c.shiftCol5;
    rows[5] = c.shiftRow5;
    EXPECT_TRUE(allNaN(solvePoint(config, firstCorners(c.roiCount), cols, rows)));
  }

  // No ROI at all: no system to solve.
  const DesignMatrix empty(0, 8);
  const DeformationSolver solver(empty);
  Eigen::VectorXd rhs(0), fitted(0);
  GradientVector g;
  EXPECT_TRUE(std::isnan(solver.solveDeformation(rhs, fitted, g)));
  EXPECT_TRUE(g.array().isNaN().all());
}

TEST(DeformationSolve, NaNRhsIsNotHiddenByAZeroRankMatrix) {
  // A design matrix of zeros has rank 0, for which the plain SVD solve returns zeros whatever
  // the right-hand side; a failed measurement must still come out as NaN.
  const DesignMatrix zero = DesignMatrix::Zero(6, 8);
  const DeformationSolver solver(zero);
  Eigen::VectorXd rhs(6), fitted(6);
  rhs << 1, 2, NaN, 4, 5, 6;
  GradientVector g;
  Eigen::BDCSVD<Eigen::MatrixXd> svd(zero, Eigen::ComputeFullU | Eigen::ComputeFullV);
  EXPECT_EQ(GradientVector(svd.solve(rhs)), GradientVector::Zero());
  EXPECT_TRUE(std::isnan(solver.solveDeformation(rhs, fitted, g)));
  EXPECT_TRUE(g.array().isNaN().all());

  // Finite data on that matrix: nothing is fitted, so ssRes is the plain sum of squares (91)
  // and ssTot the sum of squares about the mean 3.5 (17.5).
  rhs << 1, 2, 3, 4, 5, 6;
  EXPECT_DOUBLE_EQ(solver.solveDeformation(rhs, fitted, g), 1.0 - 91.0 / 17.5);
  EXPECT_EQ(g, GradientVector::Zero());
}

// Design matrices with the shapes the solve meets: the realistic 12-ROI system, random full-rank
// ones, rank-deficient ones and underdetermined ones.
std::vector<DesignMatrix> testMatrices() {
  std::vector<DesignMatrix> m;
  m.push_back(buildDesignMatrix(buildRoiGeometry(detectorConfig(), gridCorners())));
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-1, 1);
  auto random = [&](int rows, int cols) {
    Eigen::MatrixXd a(rows, cols);
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j < cols; ++j) a(i, j) = u(rng);
    return a;
  };
  m.push_back(random(24, 8));
  m.push_back(1e5 * random(40, 8));
  m.push_back(random(24, 5) * random(5, 8));  // rank 5
  m.push_back(random(24, 1) * random(1, 8));  // rank 1
  Eigen::MatrixXd zeroColumn = random(24, 8);
  zeroColumn.col(3).setZero();
  m.push_back(zeroColumn);
  m.push_back(random(6, 8));  // fewer rows than columns
  m.push_back(random(6, 3) * random(3, 8));
  // All ROIs at one place: the rows repeat, rank 2.
  RoiCorners same(6, 2);
  same.col(0).setConstant(200);
  same.col(1).setConstant(100);
  m.push_back(buildDesignMatrix(buildRoiGeometry(detectorConfig(), same)));
  return m;
}

TEST(DeformationSolve, SharedDecompositionMatchesEigenSolveBitForBit) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> u(-1, 1);
  for (const DesignMatrix& a : testMatrices()) {
    SCOPED_TRACE(::testing::Message() << a.rows() << " rows");
    const DeformationSolver solver(a);
    for (int trial = 0; trial < 10; ++trial) {
      Eigen::VectorXd rhs(a.rows());
      for (Eigen::Index k = 0; k < rhs.size(); ++k) rhs(k) = u(rng) * a.cwiseAbs().maxCoeff();
      // A fresh decomposition for this point, solved with Eigen's own solve.
      const Eigen::BDCSVD<Eigen::MatrixXd> fresh(a, Eigen::ComputeFullU | Eigen::ComputeFullV);
      const GradientVector expected = fresh.solve(rhs);

      Eigen::VectorXd work = rhs;
      Eigen::VectorXd fitted(a.rows());
      GradientVector g;
      const double r2 = solver.solveDeformation(work, fitted, g);
      EXPECT_EQ(std::memcmp(g.data(), expected.data(), sizeof(double) * 8), 0)
          << g.transpose() << "\n" << expected.transpose();
      const Eigen::VectorXd expectedFit = a * expected;
      EXPECT_TRUE(bitIdentical(fitted, expectedFit));
      double ssRes = 0, sum = 0, ssTot = 0;
      for (Eigen::Index k = 0; k < rhs.size(); ++k) {
        ssRes += (rhs(k) - expectedFit(k)) * (rhs(k) - expectedFit(k));
        sum += rhs(k);
      }
      const double mean = sum / static_cast<double>(rhs.size());
      for (Eigen::Index k = 0; k < rhs.size(); ++k) ssTot += (rhs(k) - mean) * (rhs(k) - mean);
      EXPECT_EQ(r2, 1 - ssRes / ssTot);
      EXPECT_TRUE(bitIdentical(work, (rhs.array() - mean).matrix()));
    }
  }
}

TEST(DeformationSolve, ConcurrentSolvesMatchSerialOnes) {
  const RunValues config = detectorConfig();
  const RoiGeometry geometry = buildRoiGeometry(config, gridCorners());
  const DesignMatrix design = buildDesignMatrix(geometry);
  const DeformationSolver solver(design);
  constexpr int POINTS = 400;

  std::vector<Eigen::VectorXd> rhsTable;
  std::mt19937 rng(21);
  std::uniform_real_distribution<double> u(-3, 3);
  for (int p = 0; p < POINTS; ++p) {
    Eigen::VectorXd rhs(24);
    for (int l = 0; l < 12; ++l)
      mapRoiShift(l, u(rng), u(rng), geometry, config.pixelSize, config.sampleTilt, rhs);
    rhsTable.push_back(rhs);
  }

  auto solveRange = [&](int first, int step, std::vector<GradientVector>& g,
                        std::vector<double>& r2) {
    Eigen::VectorXd rhs(24), fitted(24);  // per-thread working storage
    for (int p = first; p < POINTS; p += step) {
      rhs = rhsTable[p];
      r2[p] = solver.solveDeformation(rhs, fitted, g[p]);
    }
  };
  std::vector<GradientVector> serialG(POINTS), parallelG(POINTS);
  std::vector<double> serialR2(POINTS), parallelR2(POINTS);
  solveRange(0, 1, serialG, serialR2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back(solveRange, t, 4, std::ref(parallelG), std::ref(parallelR2));
  for (std::thread& t : threads) t.join();

  for (int p = 0; p < POINTS; ++p) {
    EXPECT_EQ(std::memcmp(serialG[p].data(), parallelG[p].data(), sizeof(double) * 8), 0) << p;
    EXPECT_EQ(serialR2[p], parallelR2[p]) << p;
  }
}

}  // namespace
}  // namespace hrstrain
