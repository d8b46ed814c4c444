// The precision of a point (solver/precision.h) against a Monte Carlo truth it did not make:
// ROI shifts drawn with a known covariance (ROIs correlated with their neighbours, each with its
// own strength and direction), turned into strain, rotation and stress by the ordinary solve;
// the scatter of those values over the draws is the truth, the reported standard deviation of
// each draw (its noise scale from that draw's own residual) must match it.

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "elasticity/stiffness.h"
#include "solver/precision.h"

namespace hrstrain {
namespace {

constexpr double PI = 3.141592653589793;

RunValues detector() {
  RunValues config;
  config.patternWidth = 640;
  config.patternHeight = 640;
  config.pixelSize = 5e-5f;
  config.pcX = 0.5;
  config.pcY = 0.7;
  config.pcZ = 0.65;
  config.sampleTilt = 70;
  return config;
}

RoiCorners corners12() {
  RoiCorners c(12, 2);
  for (int i = 0; i < 12; ++i) c.row(i) << 20 + 110 * (i % 4), 40 + 150 * (i / 4);
  return c;
}

// A factor L of a shift covariance L L^T (px^2) in which ROI l has its own strength and
// principal direction and shares part of its error with the next ROI, as overlapping ROIs do:
// shift_l = C_l (z_l + 0.5 z_(l+1)), z independent unit normal pairs.
Eigen::MatrixXd shiftFactor(int count) {
  Eigen::MatrixXd own = Eigen::MatrixXd::Zero(2 * count, 2 * count);
  Eigen::MatrixXd mixing = Eigen::MatrixXd::Identity(2 * count, 2 * count);
  for (int l = 0; l < count; ++l) {
    const double angle = 0.4 * l;
    Eigen::Matrix2d r;
    r << std::cos(angle), -std::sin(angle), std::sin(angle), std::cos(angle);
    own.block<2, 2>(2 * l, 2 * l) = r * Eigen::Vector2d(1e-2 * (1 + 0.3 * l), 4e-3).asDiagonal();
    if (l + 1 < count) mixing.block<2, 2>(2 * l, 2 * l + 2) = 0.5 * Eigen::Matrix2d::Identity();
  }
  return own * mixing;
}

Eigen::MatrixXd shiftCovariance(int count) {
  const Eigen::MatrixXd factor = shiftFactor(count);
  return factor * factor.transpose();
}

TEST(PointPrecision, ReportedDeviationsMatchTheScatterOfTheSolvedComponents) {
  const RunValues config = detector();
  const RoiCorners corners = corners12();
  const RoiGeometry geometry = buildRoiGeometry(config, corners);
  const DesignMatrix design = buildDesignMatrix(geometry);
  const DeformationSolver solver(design);
  const Matrix6d stiffness =
      buildSampleStiffness(20 * PI / 180, 35 * PI / 180, 50 * PI / 180, 165.64e9, 63.94e9, 79.51e9);
  const Eigen::MatrixXd covariance = shiftCovariance(12);
  // The model knows the shape only, not the scale: it gets the covariance times 7.
  const Eigen::MatrixXd shape = 7.0 * covariance;
  const Eigen::MatrixXd lower = shiftFactor(12);

  // A true deformation under the noise: its shifts are those of a known gradient.
  GradientVector truth;
  truth << 4e-4, -2e-4, 1e-4, 3e-4, -1e-4, -3e-4, 2e-4, 1e-4;
  const Eigen::VectorXd exact = design * truth;

  std::mt19937_64 rng(11);
  std::normal_distribution<double> normal;
  PrecisionWorkspace workspace(12);
  Eigen::VectorXd rhs(24), measured(24), fitted(24), draw(24);
  GradientVector g;
  const PointDeformation truthValues = pointDeformation(truth, stiffness);
  const Vector6d truthStress = stressFromStrain(stiffness, truthValues.strain);
  Eigen::Matrix<double, 15, 1> errorSquares = Eigen::Matrix<double, 15, 1>::Zero();
  Eigen::Matrix<double, 15, 1> sdSquares = Eigen::Matrix<double, 15, 1>::Zero();
  const int draws = 4000;
  for (int d = 0; d < draws; ++d) {
    for (int k = 0; k < 24; ++k) draw(k) = normal(rng);
    const Eigen::VectorXd shifts = lower * draw;
    for (int l = 0; l < 12; ++l)
      mapRoiShift(l, shifts(2 * l), shifts(2 * l + 1), geometry, config.pixelSize,
                  config.sampleTilt, rhs);
    rhs += exact;
    measured = rhs;
    solver.solveDeformation(rhs, fitted, g);
    const PointDeformation values = pointDeformation(g, stiffness);
    const Vector6d stress = stressFromStrain(stiffness, values.strain);
    const PointPrecision p = pointPrecision(solver, measured, fitted, shape, geometry,
                                            config.pixelSize, config.sampleTilt, stiffness,
                                            workspace);
    Eigen::Matrix<double, 15, 1> error, sd;
    error << values.strain - truthValues.strain, values.rotation - truthValues.rotation,
        stress - truthStress;
    sd << p.strain, p.rotation, p.stress;
    errorSquares += error.cwiseAbs2();
    sdSquares += sd.cwiseAbs2();
  }
  const char* names[15] = {"e_xx", "e_yy", "e_zz", "e_yz", "e_xz", "e_xy", "phi_x", "phi_y",
                           "phi_z", "s_xx", "s_yy", "s_zz", "s_yz", "s_xz", "s_xy"};
  for (int c = 0; c < 15; ++c) {
    if (c == 11) {
      // sigma_zz is zero by the traction-free condition, and so is its spread.
      EXPECT_LT(std::sqrt(sdSquares(c) / draws), 1e-6 * std::sqrt(sdSquares(9) / draws));
      continue;
    }
    const double ratio = std::sqrt(errorSquares(c) / sdSquares(c));
    EXPECT_GT(ratio, 0.95) << names[c];
    EXPECT_LT(ratio, 1.05) << names[c];
  }
}

// Where no precision exists: fewer equations than unknowns, a non-finite shape, a shape of the
// wrong size, a ROI with no information. Every value is NaN, never a number made up.
TEST(PointPrecision, IsNaNWithoutAResidualOrAShape) {
  const RunValues config = detector();
  const RoiGeometry geometry = buildRoiGeometry(config, corners12());
  const DesignMatrix design = buildDesignMatrix(geometry);
  const DeformationSolver solver(design);
  const Matrix6d stiffness = buildSampleStiffness(0, 0, 0, 165.64e9, 63.94e9, 79.51e9);
  Eigen::VectorXd rhs = Eigen::VectorXd::LinSpaced(24, -1e-3, 1e-3), fitted(24), measured = rhs;
  GradientVector g;
  solver.solveDeformation(rhs, fitted, g);
  PrecisionWorkspace workspace(12);
  const Eigen::MatrixXd good = shiftCovariance(12);
  Eigen::MatrixXd nonFinite = good;
  nonFinite(3, 3) = std::numeric_limits<double>::quiet_NaN();
  Eigen::MatrixXd blind = good;
  blind.row(4).setZero();
  blind.col(4).setZero();
  blind.row(5).setZero();
  blind.col(5).setZero();
  struct Case {
    const char* what;
    Eigen::MatrixXd shape;
  };
  const Case cases[] = {{"non-finite shape", nonFinite},
                        {"shape of another ROI count", shiftCovariance(11)},
                        {"a ROI without information", blind}};
  const PointPrecision fine = pointPrecision(solver, measured, fitted, good, geometry,
                                             config.pixelSize, config.sampleTilt, stiffness,
                                             workspace);
  EXPECT_TRUE(fine.strain.allFinite() && fine.rotation.allFinite());
  for (const Case& c : cases) {
    const PointPrecision p = pointPrecision(solver, measured, fitted, c.shape, geometry,
                                            config.pixelSize, config.sampleTilt, stiffness,
                                            workspace);
    EXPECT_TRUE(p.strain.array().isNaN().all() && p.rotation.array().isNaN().all() &&
                p.stress.array().isNaN().all())
        << c.what;
  }
  // Four ROIs: 8 equations for 8 unknowns leave no residual.
  RoiCorners four(4, 2);
  four << 20, 40, 350, 40, 20, 340, 350, 340;
  const RoiGeometry fewGeometry = buildRoiGeometry(config, four);
  const DesignMatrix fewDesign = buildDesignMatrix(fewGeometry);
  const DeformationSolver fewSolver(fewDesign);
  Eigen::VectorXd few = Eigen::VectorXd::LinSpaced(8, -1e-3, 1e-3), fewFitted(8), fewMeasured = few;
  fewSolver.solveDeformation(few, fewFitted, g);
  PrecisionWorkspace fewWorkspace(4);
  const PointPrecision none =
      pointPrecision(fewSolver, fewMeasured, fewFitted, shiftCovariance(4), fewGeometry,
                     config.pixelSize, config.sampleTilt, stiffness, fewWorkspace);
  EXPECT_TRUE(none.strain.array().isNaN().all());
}

}  // namespace
}  // namespace hrstrain
