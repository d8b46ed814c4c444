// Strain and rotation of noisy synthetic patterns measured as hrstrain-refine and hrstrain-map
// measure them (bandPassRegistrationOptions, start from the correlation of the band-passed
// images), against the generator's truth: random distortions with strain entries and rotation
// angle up to 1e-3 each, 640 x 640 silicon patterns with the generator's realistic background,
// 12 ROIs, Poisson noise of 1000 counts in the mean pixel on the reference and the patterns.
//
// Required: RMS error of every deviatoric strain and rotation component at most 2e-4 over the
// points. The Poisson counts of these patterns allow no better than about 1.0e-4 in the worst
// component (e_yy - e_zz) for one pattern against a noise-free reference, about 1.4e-4 against
// a reference as noisy as the pattern (bench/noise_accuracy prints that floor); the registration
// without the band-pass gives 3.4e-4, most of it a bias from the noisy reference that the
// band-pass removes.

#include <array>
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "correlation/correlation.h"
#include "correlation/preprocess.h"
#include "correlation/registration.h"
#include "geometry/roi_geometry.h"
#include "solver/solver.h"
#include "synth/kikuchi.h"

namespace hrstrain {
namespace {

constexpr double DEG = 3.141592653589793 / 180.0;

// e_xx - e_zz, e_yy - e_zz, e_yz, e_xz, e_xy, phi_x, phi_y, phi_z.
std::array<double, 8> components(const PointDeformation& d) {
  return {d.strain(0) - d.strain(2), d.strain(1) - d.strain(2), d.strain(3), d.strain(4),
          d.strain(5), d.rotation(0), d.rotation(1), d.rotation(2)};
}

TEST(NoiseAccuracy, BandPassedRegistrationOnPoissonPatternsStaysNearTheCountingFloor) {
  // The generator's default geometry and crystal (hrstrain-synth without options).
  RunValues config;
  config.patternWidth = 640;
  config.patternHeight = 640;
  config.pixelSize = 50e-6f;
  config.pcX = 0.5;
  config.pcY = 0.7;
  config.pcZ = 0.65;
  config.pcConvention = 1;
  config.sampleTilt = 70;
  config.phi1 = 20 * DEG;
  config.Phi = 35 * DEG;
  config.phi2 = 50 * DEG;
  config.c11 = 165.64e9f;
  config.c12 = 63.94e9f;
  config.c44 = 79.51e9f;
  const RoiCorners corners = synth::layoutRois(640, 640, 12);
  const int roiCount = static_cast<int>(corners.rows());
  synth::BandShape shape;
  shape.minimumEdge = 0.7 / (patternCentreVector(config, 0, 0)(2) / config.pixelSize);
  const synth::Scene scene = synth::makeScene(
      config, synth::buildReflections(synth::Structure::Diamond, 5.431, 20.0, 20), shape);
  const Matrix6d stiffness =
      buildSampleStiffness(config.phi1, config.Phi, config.phi2, config.c11, config.c12, config.c44);
  const RoiGeometry geometry = buildRoiGeometry(config, corners);
  const DesignMatrix design = buildDesignMatrix(geometry);
  const DeformationSolver solver(design);

  synth::NoiseSpec noise;
  noise.enabled = true;
  noise.meanCounts = 1000;
  noise.seed = 7;
  const cv::Mat referenceIntensity = synth::renderIntensity(scene, Eigen::Matrix3d::Zero());
  const synth::CountScale scale = synth::countScaleFromReference(referenceIntensity);
  cv::Mat reference, background;
  prepareReferenceImage(synth::toCounts(referenceIntensity, scale, noise, 0), reference,
                        background);
  const RegistrationOptions options = bandPassRegistrationOptions();
  cv::Mat filteredReference, blurred, scratch;
  bandPassImage(reference, options, filteredReference, blurred, scratch);
  CorrelationWorkspace correlation;
  ReferenceSpectra spectra(roiCount);
  for (int l = 0; l < roiCount; ++l)
    computeReferenceSpectrum(filteredReference, corners, l, spectra, correlation);
  const RoiRegistration registration(reference, corners, options);
  RegistrationWorkspace workspace;

  synth::FieldSpec field;
  field.kind = synth::FieldKind::Random;
  field.amplitude = 2e-3;
  field.rotationFraction = 0.5;
  field.seed = 7;
  field.rows = 3;
  field.columns = 3;
  std::array<double, 8> squares{};
  int points = 0;
  cv::Mat pattern;
  Eigen::VectorXd rhs(2 * roiCount), fitted(2 * roiCount);
  GradientVector g;
  for (int row = 0; row < field.rows; ++row)
    for (int column = 0; column < field.columns; ++column) {
      Eigen::Matrix3d beta = synth::fieldBeta(field, row, column);
      synth::applyTractionFree(beta, stiffness);
      const std::array<double, 8> truth =
          components(pointDeformation(synth::gradientFromBeta(beta), stiffness));
      preparePatternImage(synth::toCounts(synth::renderIntensity(scene, beta), scale, noise,
                                          1 + row * field.columns + column),
                          background, pattern);
      const cv::Mat& registered = registrationImage(pattern, registration, workspace);
      for (int l = 0; l < roiCount; ++l) {
        const PeakLocation peak = correlateRoi(registered, corners, l, spectra, correlation);
        ASSERT_TRUE(peak.found);
        const RoiShift shift = refineRoiShift(registered, corners, l, registration,
                                              peakShiftCol(peak), peakShiftRow(peak), workspace);
        ASSERT_EQ(workspace.summary.outcome, RoiOutcome::Converged);
        mapRoiShift(l, shift.shiftCol, shift.shiftRow, geometry, config.pixelSize,
                    config.sampleTilt, rhs);
      }
      solver.solveDeformation(rhs, fitted, g);
      const std::array<double, 8> measured = components(pointDeformation(g, stiffness));
      for (int k = 0; k < 8; ++k)
        squares[k] += (measured[k] - truth[k]) * (measured[k] - truth[k]);
      ++points;
    }
  const char* names[8] = {"e_xx - e_zz", "e_yy - e_zz", "e_yz", "e_xz", "e_xy",
                          "phi_x",       "phi_y",       "phi_z"};
  for (int k = 0; k < 8; ++k) EXPECT_LE(std::sqrt(squares[k] / points), 2e-4) << names[k];
}

}  // namespace
}  // namespace hrstrain
