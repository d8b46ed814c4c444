// Pattern-centre conversions: hand-worked cases per convention, square and non-square screens.
#include "io/pattern_centre_conversion.h"

#include <gtest/gtest.h>

#include "common/run_config.h"
#include "geometry/roi_geometry.h"

namespace hrstrain {
namespace {

struct Case {
  const char* what;
  PatternCentre got;
  double x, y, z;  // expected, internal convention
};

TEST(PatternCentreConversion, HandWorkedTable) {
  const Case cases[] = {
      // EDAX on a square screen: every unit agrees; y* is flipped to count from the top.
      {"EDAX square", patternCentreFromEdax(0.3723, 0.6893, 0.9701, 480, 480), 0.3723, 0.3107,
       0.9701},
      {"EDAX square, width unit",
       patternCentreFromEdax(0.3723, 0.6893, 0.9701, 480, 480, EdaxScreenUnit::Width), 0.3723,
       0.3107, 0.9701},
      // Landscape 640 x 480, shorter side = H = 480: y = 1 - y*, z = z*.
      {"EDAX landscape", patternCentreFromEdax(0.3723, 0.6893, 0.9701, 640, 480), 0.3723, 0.3107,
       0.9701},
      // Portrait 480 x 640, shorter side = W = 480: y = (640 - 0.6893 * 480) / 640 = 0.483025,
      // z = 0.9701 * 480 / 640 = 0.727575.
      {"EDAX portrait", patternCentreFromEdax(0.3723, 0.6893, 0.9701, 480, 640), 0.3723,
       0.483025, 0.727575},
      // Width unit on 640 x 480: y = (480 - 0.6893 * 640) / 480 = 38.848 / 480, z = z* 4/3.
      {"EDAX landscape, width unit",
       patternCentreFromEdax(0.3723, 0.6893, 0.9701, 640, 480, EdaxScreenUnit::Width), 0.3723,
       38.848 / 480, 0.9701 * 4.0 / 3.0},
      // Oxford on 640 x 480: y = (480 - 0.54 * 640) / 480 = 0.28, z = 0.51 * 640 / 480 = 0.68.
      {"Oxford landscape", patternCentreFromOxford(0.48, 0.54, 0.51, 640, 480), 0.48, 0.28, 0.68},
      {"Oxford square", patternCentreFromOxford(0.48, 0.54, 0.51, 400, 400), 0.48, 0.46, 0.51},
      // EMsoft 5 on 640 x 480 with 60 um pixels: x = 0.5 - 32 / 640, y = 0.5 + 24 / 480,
      // z = 17280 / (60 * 480).
      {"EMsoft 5", patternCentreFromEmsoft(32, -24, 17280, 640, 480, 60), 0.45, 0.55, 0.6},
      {"EMsoft 4", patternCentreFromEmsoft(32, -24, 17280, 640, 480, 60, 4), 0.55, 0.55, 0.6},
      // Positional convention 1 on 640 x 480: y = (1 - 0.6) * 640 / 480, z = 0.7 * 640 / 480.
      {"config 1", patternCentreFromConfigConvention(1, 0.45, 0.6, 0.7, 640, 480), 0.45,
       0.4 * 640 / 480, 0.7 * 640 / 480},
      {"config 2", patternCentreFromConfigConvention(2, 0.45, 0.6, 0.7, 640, 480), 0.45, 0.6,
       0.7},
      {"config 3", patternCentreFromConfigConvention(3, 0.45, 0.6, 0.7, 640, 480), 0.45, 0.6,
       0.7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NEAR(c.got.x, c.x, 1e-12);
    EXPECT_NEAR(c.got.y, c.y, 1e-12);
    EXPECT_NEAR(c.got.z, c.z, 1e-12);
  }
}

// A published worked example (kikuchipy detector on a 622 x 512 screen, 50 um pixels): the
// Oxford centre (0.48, 0.54, 0.51) is (0.48, 0.344, 0.62) in the internal convention and
// EMsoft 5 (12.44, 79.88, 15861).
TEST(PatternCentreConversion, AgreesWithPublishedExample) {
  const PatternCentre oxford = patternCentreFromOxford(0.48, 0.54, 0.51, 622, 512);
  EXPECT_NEAR(oxford.x, 0.48, 1e-9);
  EXPECT_NEAR(oxford.y, 0.344, 5e-4);
  EXPECT_NEAR(oxford.z, 0.62, 5e-4);
  const PatternCentre emsoft = patternCentreFromEmsoft(12.44, 79.88, 15861, 622, 512, 50);
  EXPECT_NEAR(emsoft.x, oxford.x, 1e-4);
  EXPECT_NEAR(emsoft.y, oxford.y, 1e-4);
  EXPECT_NEAR(emsoft.z, oxford.z, 1e-4);
}

TEST(PatternCentreConversion, UnusableInputsGiveAnUnknownCentre) {
  EXPECT_FALSE(patternCentreFromConfigConvention(4, 0.5, 0.5, 0.5, 640, 480).known());
  EXPECT_FALSE(patternCentreFromEdax(0.5, 0.5, 0.5, 0, 480).known());
  EXPECT_FALSE(patternCentreFromEmsoft(0, 0, 15000, 640, 480, 0).known());
  EXPECT_TRUE(patternCentreFromEdax(0.5, 0.5, 0.5, 640, 480).known());
}

// The convention-1 conversion must place the pattern centre where the positional program puts
// it: the same screen vector from the source point for convention 1 with the file values and
// for convention 2 with the converted values, on a non-square screen.
TEST(PatternCentreConversion, Convention1MatchesThePositionalGeometry) {
  RunValues one;
  one.patternWidth = 640;
  one.patternHeight = 480;
  one.pixelSize = 1.0f;
  one.pcX = 0.47;
  one.pcY = 0.62;
  one.pcZ = 0.71;
  one.pcConvention = 1;
  const PatternCentre pc =
      patternCentreFromConfigConvention(1, one.pcX, one.pcY, one.pcZ, 640, 480);
  RunValues two = one;
  two.pcConvention = 2;
  two.pcX = pc.x;
  two.pcY = pc.y;
  two.pcZ = pc.z;
  for (const auto& point : {std::pair<double, double>{100, 50}, {400, 300}, {639, 479}}) {
    const Eigen::Vector3d a = patternCentreVector(one, point.first, point.second);
    const Eigen::Vector3d b = patternCentreVector(two, point.first, point.second);
    EXPECT_NEAR((a - b).norm(), 0.0, 1e-9) << "at " << point.first << ", " << point.second;
  }
}

}  // namespace
}  // namespace hrstrain
