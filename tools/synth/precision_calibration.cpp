#include "synth/precision_calibration.h"

#include <cmath>
#include <string>

#include <omp.h>

#include "common/console.h"
#include "io/pattern_source.h"
#include "scan/scan_loop.h"
#include "synth/kikuchi.h"

namespace hrstrain::synth {

const char* const CALIBRATED_NAMES[CALIBRATED_COMPONENTS] = {
    "e_xx", "e_yy", "e_zz", "e_yz", "e_xz", "e_xy", "phi_x",
    "phi_y", "phi_z", "s_xx", "s_yy", "s_yz", "s_xz", "s_xy"};

namespace {

constexpr double DEG = 3.141592653589793 / 180.0;

// The scan's patterns, rendered once and held in memory.
class MemorySource : public PatternSource {
 public:
  MemorySource(ScanGrid grid, std::vector<cv::Mat> patterns, int width, int height)
      : grid_(grid), patterns_(std::move(patterns)), width_(width), height_(height) {}
  ScanGrid grid() const override { return grid_; }
  int patternWidth() const override { return width_; }
  int patternHeight() const override { return height_; }
  bool readPattern(int row, int column, cv::Mat& raw, std::string*) const override {
    patterns_[static_cast<size_t>(grid_.pointIndex(row, column))].copyTo(raw);
    return true;
  }
  void describePattern(int row, int column, std::string& label) const override {
    label += "synthetic pattern (" + std::to_string(row) + ", " + std::to_string(column) + ")";
  }

 private:
  ScanGrid grid_;
  std::vector<cv::Mat> patterns_;
  int width_, height_;
};

// The values hrstrain-synth writes into its config by default.
RunValues generatorValues(int side) {
  RunValues v;
  v.patternWidth = 640;
  v.patternHeight = 640;
  v.pixelSize = 50e-6f;
  v.pcX = 0.5;
  v.pcY = 0.7;
  v.pcZ = 0.65;
  v.pcConvention = 1;
  v.sampleTilt = 70;
  v.phi1 = 20 * DEG;
  v.Phi = 35 * DEG;
  v.phi2 = 50 * DEG;
  v.c11 = 165.64e9f;
  v.c12 = 63.94e9f;
  v.c44 = 79.51e9f;
  v.roiCorners = layoutRois(640, 640, 12);
  v.scanRows = v.scanColumns = side;
  return v;
}

}  // namespace

CalibrationResult calibratePrecision(const CalibrationCase& c) {
  const RunValues values = generatorValues(c.side);
  BandShape shape;
  shape.minimumEdge = 0.7 / (patternCentreVector(values, 0, 0)(2) / values.pixelSize);
  const Scene scene =
      makeScene(values, buildReflections(Structure::Diamond, 5.431, 20.0, 20), shape);
  const Matrix6d stiffness =
      buildSampleStiffness(values.phi1, values.Phi, values.phi2, values.c11, values.c12, values.c44);
  const cv::Mat referenceIntensity = renderIntensity(scene, Eigen::Matrix3d::Zero());
  const CountScale scale = countScaleFromReference(referenceIntensity);

  CalibrationResult result;
  std::array<double, CALIBRATED_COMPONENTS> errorSquares{}, sdSquares{};
  for (const uint64_t seed : c.seeds) {
    NoiseSpec noise;
    noise.enabled = true;
    noise.meanCounts = c.counts;
    noise.seed = seed;
    FieldSpec field;
    field.kind = FieldKind::Random;
    field.amplitude = 2e-3;
    field.rotationFraction = 0.5;
    field.seed = seed;
    field.rows = field.columns = c.side;
    NoiseSpec referenceNoise = noise;
    referenceNoise.enabled = !c.cleanReference;
    const cv::Mat reference = toCounts(referenceIntensity, scale, referenceNoise, 0);
    std::vector<cv::Mat> patterns;
    std::vector<Eigen::Matrix3d> betas;
    for (int row = 0; row < c.side; ++row)
      for (int column = 0; column < c.side; ++column) {
        Eigen::Matrix3d beta = fieldBeta(field, row, column);
        applyTractionFree(beta, stiffness);
        betas.push_back(beta);
        patterns.push_back(toCounts(renderIntensity(scene, beta), scale, noise,
                                    1 + static_cast<uint64_t>(row * c.side + column)));
      }
    const MemorySource source(values.grid(), std::move(patterns), 640, 640);
    PreparedRun run;
    std::string message;
    if (!prepareRun(values, source, reference, c.estimator, run, &message)) {
      result.lost += c.side * c.side;
      continue;
    }
    ScanResults results(values.grid(), values.roiCount());
    const int threads = omp_get_max_threads();
    if (c.threads > 0) omp_set_num_threads(c.threads);
    setConsoleOutput(false);  // the scan's per-ROI lines
    ScanOptions options;
    options.progressLines = false;
    runScan(run, results, options);
    setConsoleOutput(true);
    if (c.threads > 0) omp_set_num_threads(threads);
    for (int64_t p = 0; p < results.size(); ++p) {
      const PointDeformation truth = pointDeformation(gradientFromBeta(betas[static_cast<size_t>(p)]), stiffness);
      const Vector6d truthStress = stressFromStrain(stiffness, truth.strain);
      std::array<double, CALIBRATED_COMPONENTS> error, sd;
      for (int k = 0; k < 6; ++k) {
        error[static_cast<size_t>(k)] = results.strain(k, p) - truth.strain(k);
        sd[static_cast<size_t>(k)] = results.strainSd(k, p);
      }
      for (int k = 0; k < 3; ++k) {
        error[static_cast<size_t>(6 + k)] = results.rotation(k, p) - truth.rotation(k);
        sd[static_cast<size_t>(6 + k)] = results.rotationSd(k, p);
      }
      // The stress as hrstrain-map gives it: the point's stiffness on the measured strain.
      const Vector6d measuredStress = stressFromStrain(stiffness, results.strain.col(p));
      const int stressRows[5] = {0, 1, 3, 4, 5};
      for (int k = 0; k < 5; ++k) {
        error[static_cast<size_t>(9 + k)] = measuredStress(stressRows[k]) - truthStress(stressRows[k]);
        sd[static_cast<size_t>(9 + k)] = results.stressSd(stressRows[k], p);
      }
      bool usable = results.status[static_cast<size_t>(p)] == PointStatus::Measured;
      for (int k = 0; k < CALIBRATED_COMPONENTS; ++k)
        usable = usable && std::isfinite(error[static_cast<size_t>(k)]) &&
                 std::isfinite(sd[static_cast<size_t>(k)]);
      if (!usable) {
        ++result.lost;
        continue;
      }
      for (int k = 0; k < CALIBRATED_COMPONENTS; ++k) {
        errorSquares[static_cast<size_t>(k)] += error[static_cast<size_t>(k)] * error[static_cast<size_t>(k)];
        sdSquares[static_cast<size_t>(k)] += sd[static_cast<size_t>(k)] * sd[static_cast<size_t>(k)];
      }
      ++result.points;
    }
  }
  for (int k = 0; k < CALIBRATED_COMPONENTS; ++k) {
    result.rmsError[static_cast<size_t>(k)] = std::sqrt(errorSquares[static_cast<size_t>(k)] / result.points);
    result.rmsSd[static_cast<size_t>(k)] = std::sqrt(sdSquares[static_cast<size_t>(k)] / result.points);
  }
  return result;
}

}  // namespace hrstrain::synth
