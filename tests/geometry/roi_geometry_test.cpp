// Pattern-centre conventions, per-ROI directions and direction derivatives, frame change and
// the design matrix of the per-point least-squares system.

#include <cmath>
#include <random>

#include <Eigen/LU>
#include <gtest/gtest.h>

#include "geometry/roi_geometry.h"
#include "support/roi_fixtures.h"

namespace hrstrain {
namespace {

constexpr double PI = 3.141592653589793;

// The worked detector set-up: 1000-pixel pattern, pattern centre (0.5, 0.4, 0.6), unit pixels.
RunValues workedConfig(int convention) {
  RunValues config;
  config.pcConvention = convention;
  config.patternWidth = 1000;
  config.patternHeight = 800;
  config.pcX = 0.5;
  config.pcY = 0.4;
  config.pcZ = 0.6;
  config.pixelSize = 1.0f;
  config.sampleTilt = 70;
  return config;
}

Eigen::Vector3d sampleDir(const RoiGeometry& g, int i) {
  return Eigen::Vector3d(g.sampleDirX[i], g.sampleDirY[i], g.sampleDirZ[i]);
}

// Direction to the detector point (cx, cy), detector frame, scaled to length rZ.
Eigen::Vector3d scaledDirection(const RunValues& config, double cx, double cy) {
  const Eigen::Vector3d r = patternCentreVector(config, cx, cy);
  return r * (r.z() / r.norm());
}

TEST(FrameChange, AngleAndRotation) {
  EXPECT_DOUBLE_EQ(frameAngle(70), 20.0 * PI / 180.0);
  EXPECT_EQ(frameAngle(90), 0.0);
  EXPECT_DOUBLE_EQ(frameAngle(-10), PI * 100.0 / 180.0);

  // Columns of the frame change: a proper rotation (orthonormal, determinant +1), so lengths
  // and handedness survive the change from detector to sample axes.
  for (int tilt : {0, 45, 70, 90}) {
    Eigen::Matrix3d m;
    m.col(0) = detectorToSample(1, 0, 0, tilt);
    m.col(1) = detectorToSample(0, 1, 0, tilt);
    m.col(2) = detectorToSample(0, 0, 1, tilt);
    EXPECT_TRUE((m.transpose() * m).isApprox(Eigen::Matrix3d::Identity(), 1e-15)) << tilt;
    EXPECT_NEAR(m.determinant(), 1.0, 1e-15) << tilt;
  }
  // At 90 degrees tilt the frames differ only by the flipped x and y axes.
  EXPECT_EQ(detectorToSample(1, 2, 3, 90), Eigen::Vector3d(-1, -2, 3));
  // A tilt that is not a whole number of degrees (sample tilt less a camera elevation of 0.5
  // degrees) is used as it is: the screen normal of 69.5 degrees, worked by hand, leans 20.5
  // degrees from the sample's z axis towards -y.
  const double t = 20.5 * PI / 180.0;
  EXPECT_TRUE(detectorToSample(0, 0, 1, 69.5).isApprox(Eigen::Vector3d(0, -std::sin(t), std::cos(t)),
                                                       1e-15));
  // A whole number of degrees given as a double is the integer's angle bit for bit.
  EXPECT_EQ(frameAngle(70.0), frameAngle(static_cast<double>(70)));
  EXPECT_EQ(frameAngle(70.0), PI * 20.0 / 180.0);
}

TEST(PatternCentreVector, ConventionsAndPixelMoves) {
  const RunValues c1 = workedConfig(1);
  EXPECT_EQ(patternCentreVector(c1, 328, 228), Eigen::Vector3d(172, -372, 600));
  const RunValues c2 = workedConfig(2);
  EXPECT_EQ(patternCentreVector(c2, 328, 228), Eigen::Vector3d(172, -92, 480));

  for (int convention : {1, 2, 3}) {
    RunValues config = workedConfig(convention);
    config.pixelSize = 2.5f;
    // One column to the right shortens detector x, one row down lengthens detector y; the
    // distance component does not depend on the point.
    const Eigen::Vector3d base = patternCentreVector(config, 300.25, 412.5);
    EXPECT_EQ(patternCentreVector(config, 301.25, 412.5) - base, Eigen::Vector3d(-2.5, 0, 0));
    EXPECT_EQ(patternCentreVector(config, 300.25, 413.5) - base, Eigen::Vector3d(0, 2.5, 0));
  }

  for (int convention : {0, 4, -1}) {
    const Eigen::Vector3d r = patternCentreVector(workedConfig(convention), 328, 228);
    EXPECT_TRUE(r.array().isNaN().all()) << convention;
  }
}

// The screen geometry of a pattern centre, by hand for the worked set-up; and the point at which
// a second source point sees the direction that the first sees at a screen point, against the
// ray through that point traced from the first source and met with the screen from the second.
TEST(MovedSourcePoint, ScreenGeometryAndTheSameDirectionSeenFromAnotherSource) {
  const ScreenGeometry one = screenGeometry(workedConfig(1));  // all of the width, y from below
  EXPECT_EQ(one.pcCol, 500);
  EXPECT_EQ(one.pcRow, 600);
  EXPECT_EQ(one.distance, 600);
  const ScreenGeometry two = screenGeometry(workedConfig(2));
  EXPECT_EQ(two.pcCol, 500);
  EXPECT_EQ(two.pcRow, 320);
  EXPECT_EQ(two.distance, 480);
  EXPECT_TRUE(two == screenGeometry(workedConfig(3)));
  EXPECT_FALSE(screenGeometry(workedConfig(0)).known());

  struct Case {
    double dx, dy, dz;  // the second source's centre and distance less the first's, fractions
  };
  const Case cases[] = {{0, 0, 0}, {0.003, 0, 0}, {0, -0.004, 0.002}, {-0.02, 0.01, -0.05}};
  const RunValues from = workedConfig(2);
  for (const Case& c : cases) {
    RunValues to = from;
    to.pcX += c.dx;
    to.pcY += c.dy;
    to.pcZ += c.dz;
    const ScreenGeometry a = screenGeometry(from), b = screenGeometry(to);
    for (const auto& s : {std::pair<double, double>{328, 228}, {900.5, 40}, {10, 790}}) {
      // The ray from the first source through s (detector frame: x towards smaller columns),
      // and where it meets the screen from the second source.
      const Eigen::Vector3d r = patternCentreVector(from, s.first, s.second);
      const double col = b.pcCol - b.distance * r.x() / r.z();
      const double row = b.pcRow + b.distance * r.y() / r.z();
      const Eigen::Vector2d seen = seenFrom(a, b, s.first, s.second);
      EXPECT_NEAR(seen(0), col, 1e-9) << c.dx << " " << c.dy << " " << c.dz;
      EXPECT_NEAR(seen(1), row, 1e-9) << c.dx << " " << c.dy << " " << c.dz;
    }
  }
}

// ROI geometry at explicit centres is the geometry of the corners bit for bit when the centres
// are the corners' (a point sharing its reference's source point is measured as always).
TEST(MovedSourcePoint, GeometryAtTheCornersCentresIsTheCornersGeometry) {
  RunValues config = workedConfig(2);
  config.roiSize = 128;
  const RoiCorners corners = cornersOf({{100, 200}, {640, 31}, {0, 0}});
  const RoiCentres centres = roiCentres(corners, config.roiSize);
  EXPECT_EQ(centres(1, 0), 704);
  EXPECT_EQ(centres(1, 1), 95);
  const RoiGeometry a = buildRoiGeometry(config, corners);
  const RoiGeometry b = buildRoiGeometryAt(config, centres);
  EXPECT_EQ(a.sampleDirX, b.sampleDirX);
  EXPECT_EQ(a.sampleDirY, b.sampleDirY);
  EXPECT_EQ(a.sampleDirZ, b.sampleDirZ);
  for (size_t i = 0; i < a.directionJacobian.size(); ++i)
    EXPECT_EQ(a.directionJacobian[i], b.directionJacobian[i]) << i;
}

TEST(RoiGeometry, WorkedExampleConventionOne) {
  const RoiGeometry g = buildRoiGeometry(workedConfig(1), cornersOf({{200, 100}}));
  Eigen::Matrix3d jacobian;
  jacobian << 0.779, 0.100, 0, 0.100, 0.609, 0, -0.161, 0.349, 0;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(g.directionJacobian[0](r, c), jacobian(r, c), 5e-4) << r << "," << c;
  EXPECT_EQ(g.directionJacobian[0].col(2), Eigen::Vector3d::Zero());

  const Eigen::Vector3d s = sampleDir(g, 0);
  EXPECT_NEAR(s.x(), -142.03, 0.005);
  EXPECT_NEAR(s.y(), 119.20, 0.005);
  EXPECT_NEAR(s.z(), 570.63, 0.005);
  // The sample direction is the direction to the ROI scaled to length rZ.
  EXPECT_NEAR(s.norm(), 600.0, 1e-12);
}

TEST(RoiGeometry, WorkedExampleConventionTwo) {
  const RoiGeometry g = buildRoiGeometry(workedConfig(2), cornersOf({{200, 100}}));
  const Eigen::Vector3d s = sampleDir(g, 0);
  EXPECT_NEAR(s.x(), -159.35, 0.005);
  EXPECT_NEAR(s.y(), -72.00, 0.005);
  EXPECT_NEAR(s.z(), 447.02, 0.005);
  EXPECT_NEAR(s.norm(), 480.0, 1e-12);
}

TEST(RoiGeometry, ConventionsTwoAndThreeAgreeAndOneIgnoresHeight) {
  const RoiCorners c = cornersOf({{0, 0}, {200, 100}, {744, 300}, {372, 544}});
  RunValues two = workedConfig(2);
  RunValues three = workedConfig(3);
  const RoiGeometry g2 = buildRoiGeometry(two, c);
  const RoiGeometry g3 = buildRoiGeometry(three, c);
  EXPECT_EQ(g2.sampleDirX, g3.sampleDirX);
  EXPECT_EQ(g2.sampleDirY, g3.sampleDirY);
  EXPECT_EQ(g2.sampleDirZ, g3.sampleDirZ);
  EXPECT_EQ(g2.directionJacobian, g3.directionJacobian);

  RunValues one = workedConfig(1);
  const RoiGeometry reference = buildRoiGeometry(one, c);
  one.patternHeight = 1234;
  const RoiGeometry otherHeight = buildRoiGeometry(one, c);
  EXPECT_EQ(reference.sampleDirY, otherHeight.sampleDirY);
  EXPECT_EQ(reference.sampleDirZ, otherHeight.sampleDirZ);
  EXPECT_EQ(reference.directionJacobian, otherHeight.directionJacobian);
}

TEST(RoiGeometry, RoiOnThePatternCentre) {
  // Convention 1 with pcX = pcY = 0.5 puts the pattern centre at pixel (500, 500): the ROI
  // with corner (372, 372) is centred on it.
  for (int tilt : {70, 90}) {
    RunValues config = workedConfig(1);
    config.pcY = 0.5;
    config.sampleTilt = tilt;
    const RoiGeometry g = buildRoiGeometry(config, cornersOf({{372, 372}}));
    const Eigen::Matrix3d expected = Eigen::Vector3d(1, 1, 0).asDiagonal();
    EXPECT_TRUE(g.directionJacobian[0].isApprox(expected, 1e-15)) << tilt;
    const double t = frameAngle(tilt);
    EXPECT_NEAR(g.sampleDirX[0], 0.0, 1e-12);
    EXPECT_NEAR(g.sampleDirY[0], -std::sin(t) * 600.0, 1e-9);
    EXPECT_NEAR(g.sampleDirZ[0], std::cos(t) * 600.0, 1e-9);
  }
}

TEST(RoiGeometry, JacobianIsTheDerivativeOfTheScaledDirection) {
  // Finite differences of rZ r / |r| over in-plane moves of the detector point. A move of +h
  // pixels along the image columns is a move of -h * pixelSize along detector x.
  for (int convention : {1, 2}) {
    for (float pixelSize : {1.0f, 2.34e-5f}) {
      RunValues config = workedConfig(convention);
      config.pixelSize = pixelSize;
      const RoiGeometry g =
          buildRoiGeometry(config, cornersOf({{200, 100}, {30, 600}, {700, 20}}));
      const double cx[] = {328, 158, 828};
      const double cy[] = {228, 728, 148};
      for (int i = 0; i < 3; ++i) {
        const double h = 1e-2;
        const double ps = static_cast<double>(pixelSize);
        const Eigen::Vector3d alongX =
            (scaledDirection(config, cx[i] - h, cy[i]) - scaledDirection(config, cx[i] + h, cy[i])) /
            (2 * h * ps);
        const Eigen::Vector3d alongY =
            (scaledDirection(config, cx[i], cy[i] + h) - scaledDirection(config, cx[i], cy[i] - h)) /
            (2 * h * ps);
        EXPECT_TRUE(g.directionJacobian[i].col(0).isApprox(alongX, 1e-7)) << i;
        EXPECT_TRUE(g.directionJacobian[i].col(1).isApprox(alongY, 1e-7)) << i;
        // The sample direction is the same scaled direction in sample axes.
        const Eigen::Vector3d d = scaledDirection(config, cx[i], cy[i]);
        EXPECT_TRUE(sampleDir(g, i).isApprox(detectorToSample(d.x(), d.y(), d.z(), 70), 1e-14));
      }
    }
  }
}

TEST(RoiGeometry, PixelSizeScalesDirectionsNotJacobians) {
  const RoiCorners c = cornersOf({{200, 100}, {0, 744}, {600, 400}});
  for (int convention : {1, 2}) {
    RunValues config = workedConfig(convention);
    config.pixelSize = 1.0f;
    const RoiGeometry unit = buildRoiGeometry(config, c);
    for (float k : {4.0f, 3.0f, 2.34e-5f}) {
      config.pixelSize = k;
      const RoiGeometry scaled = buildRoiGeometry(config, c);
      for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(sampleDir(scaled, i).isApprox(static_cast<double>(k) * sampleDir(unit, i), 1e-14));
        EXPECT_TRUE(scaled.directionJacobian[i].isApprox(unit.directionJacobian[i], 1e-14));
      }
    }
  }
}

TEST(RoiGeometry, ZeroPixelSizeGivesNonFiniteGeometry) {
  RunValues config = workedConfig(1);
  config.pixelSize = 0.0f;
  const RoiGeometry g = buildRoiGeometry(config, cornersOf({{200, 100}}));
  EXPECT_TRUE(std::isnan(g.sampleDirZ[0]));
  EXPECT_TRUE(std::isnan(g.directionJacobian[0](0, 0)));
}

TEST(DesignMatrix, WorkedRows) {
  const DesignMatrix d = buildDesignMatrix(buildRoiGeometry(workedConfig(1), cornersOf({{200, 100}})));
  ASSERT_EQ(d.rows(), 2);
  ASSERT_EQ(d.cols(), 8);
  const double even[8] = {68.02, -81.05, 325.62, 16.93, -14.21, 0, 0, 0};
  const double odd[8] = {0, 0, 0, -20.17, 16.93, -81.05, 68.02, 325.62};
  for (int c = 0; c < 8; ++c) {
    EXPECT_NEAR(d(0, c) / 1e3, even[c], 0.006) << c;
    EXPECT_NEAR(d(1, c) / 1e3, odd[c], 0.006) << c;
  }
}

TEST(DesignMatrix, RowsEncodeTheShiftOfARayUnderAGradient) {
  // For any displacement gradient beta and ROI direction s, row 2i times G must give
  // sz (beta s)_y - sy (beta s)_z and row 2i + 1 sz (beta s)_x - sx (beta s)_z, whatever beta_zz
  // is; columns 5..7 of even rows and 0..2 of odd rows are exactly zero.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-1, 1);
  RoiGeometry g;
  for (int i = 0; i < 5; ++i) {
    g.sampleDirX.push_back(100 * u(rng));
    g.sampleDirY.push_back(100 * u(rng));
    g.sampleDirZ.push_back(300 + 100 * u(rng));
    g.directionJacobian.push_back(Eigen::Matrix3d::Zero());
  }
  const DesignMatrix d = buildDesignMatrix(g);
  ASSERT_EQ(d.rows(), 10);
  for (int trial = 0; trial < 5; ++trial) {
    Eigen::Matrix3d beta;
    for (int k = 0; k < 9; ++k) beta(k / 3, k % 3) = u(rng);
    Eigen::Matrix<double, 8, 1> gradient;
    gradient << beta(1, 1) - beta(2, 2), beta(1, 0), beta(1, 2), beta(2, 0), beta(2, 1),
        beta(0, 0) - beta(2, 2), beta(0, 1), beta(0, 2);
    for (int i = 0; i < 5; ++i) {
      const Eigen::Vector3d s = sampleDir(g, i);
      const Eigen::Vector3d bs = beta * s;
      EXPECT_NEAR(d.row(2 * i).dot(gradient), s.z() * bs.y() - s.y() * bs.z(), 1e-9);
      EXPECT_NEAR(d.row(2 * i + 1).dot(gradient), s.z() * bs.x() - s.x() * bs.z(), 1e-9);
    }
  }
  for (int i = 0; i < 5; ++i) {
    for (int c = 5; c < 8; ++c) EXPECT_EQ(d(2 * i, c), 0.0);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(d(2 * i + 1, c), 0.0);
  }
}

TEST(DesignMatrix, CentredRoiAtNinetyDegreesAndPixelScaling) {
  RunValues config = workedConfig(1);
  config.pcY = 0.5;
  config.sampleTilt = 90;
  const DesignMatrix centred = buildDesignMatrix(buildRoiGeometry(config, cornersOf({{372, 372}})));
  Eigen::Matrix<double, 2, 8> expected = Eigen::Matrix<double, 2, 8>::Zero();
  expected(0, 2) = expected(1, 7) = 600.0 * 600.0;
  EXPECT_TRUE(centred.isApprox(expected, 1e-15)) << centred;

  const RoiCorners c = cornersOf({{200, 100}, {0, 744}, {600, 400}});
  config = workedConfig(1);
  const DesignMatrix unit = buildDesignMatrix(buildRoiGeometry(config, c));
  config.pixelSize = 3.0f;
  const DesignMatrix scaled = buildDesignMatrix(buildRoiGeometry(config, c));
  EXPECT_TRUE(scaled.isApprox(9.0 * unit, 1e-14));
}

TEST(DesignMatrix, StructuralZerosSurviveNonFiniteDirections) {
  // Every entry is written: even directions of NaN leave the structural zeros at exactly zero.
  RunValues config = workedConfig(1);
  config.pixelSize = 0.0f;
  const DesignMatrix d = buildDesignMatrix(buildRoiGeometry(config, cornersOf({{200, 100}, {5, 5}})));
  for (int i = 0; i < 2; ++i) {
    for (int c = 5; c < 8; ++c) EXPECT_EQ(d(2 * i, c), 0.0);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(d(2 * i + 1, c), 0.0);
    EXPECT_TRUE(std::isnan(d(2 * i, 2)));
  }
}

}  // namespace
}  // namespace hrstrain
