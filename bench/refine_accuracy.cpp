// Accuracy and cost of the two ROI shift estimators on real silicon patterns: the plain centroid
// of the squared cross-correlation (hrstrain) and the least-squares registration started from
// its whole-pixel peak (hrstrain-refine).
//
// Each raw pattern is translated by known sub-pixel amounts (0.05 to 2 px, both axes, both
// signs) by an exact Fourier phase shift, flattened with the reference's background as the
// program does, and measured on five ROIs inside the screen disc. Printed per pattern and ROI,
// for both methods: RMS error and largest error of the shift components (px), and the gain, the
// least-squares slope (through the origin) of measured against applied components. Then the
// cost of one ROI measurement and of one scan point (pattern flattening + all ROIs), averaged
// over many runs in this process.
//
// Usage: refine_accuracy [pattern.tiff ...]. Without arguments: tests/data/real-si/si_in.tiff
// and, when they are present, si_out5mm.tiff and si_out10mm.tiff from shared/data/real-si
// beside the source tree. The patterns are H. W. Ånes and J. Hjelen, NTNU 2021, kikuchipy-data
// "silicon_ebsd_moving_screen", CC BY 4.0.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "correlation/correlation.h"
#include "correlation/preprocess.h"
#include "correlation/registration.h"
#include "correlation/translate_image.h"

namespace {

using namespace hrstrain;
using Clock = std::chrono::steady_clock;

struct Shift {
  double dx, dy;  // px, image frame (right, down)
};

// 10 amounts x 4 directions: every component between 0.05 and 2 px in size, both signs on both
// axes, and the two axes never equal, so a swapped or mixed axis shows up as an error.
std::vector<Shift> appliedShifts() {
  const double amounts[] = {0.05, 0.1, 0.2, 0.35, 0.5, 0.75, 1.0, 1.25, 1.6, 2.0};
  std::vector<Shift> shifts;
  for (double a : amounts) {
    shifts.push_back({a, std::max(0.05, 0.3 * a)});
    shifts.push_back({-std::max(0.05, 0.45 * a), a});
    shifts.push_back({-a, -std::max(0.05, 0.8 * a)});
    shifts.push_back({std::max(0.05, 0.6 * a), -a});
  }
  return shifts;
}

// How the scan pattern is made from the raw reference pattern.
enum class Motion {
  // The Kikuchi bands move and the background stays, as when the lattice rotates or strains
  // under a fixed beam and screen: the flattened content raw / background is translated and
  // multiplied back by the same background. Flattening then gives an exact translation of the
  // flattened reference.
  BandsMove,
  // The whole raw image, background included, moves (as if the screen itself moved). The
  // flattening divides by the unmoved reference background, which leaves the ratio
  // background(x - d) / background(x), a smooth ramp whose size grows with the shift d: part of
  // the data, not of the estimator, and it biases both methods.
  EverythingMoves
};

cv::Mat translatedRaw(const cv::Mat& raw, const cv::Mat& background, Shift shift, Motion motion) {
  if (motion == Motion::EverythingMoves) return fourierTranslated(raw, shift.dx, shift.dy);
  cv::Mat content, moved;
  raw.convertTo(content, CV_64F);
  cv::Mat divisor;
  background.convertTo(divisor, CV_64F);
  cv::divide(content, divisor, content);
  cv::multiply(fourierTranslated(content, shift.dx, shift.dy), background, moved, 1, CV_32F);
  return moved;
}

struct Errors {
  double sumSquared = 0, largest = 0, measuredTimesApplied = 0, appliedSquared = 0;
  int count = 0, failed = 0;
  void add(double measured, double applied) {
    if (!std::isfinite(measured)) {
      ++failed;
      return;
    }
    const double e = measured - applied;
    sumSquared += e * e;
    largest = std::max(largest, std::abs(e));
    measuredTimesApplied += measured * applied;
    appliedSquared += applied * applied;
    ++count;
  }
  double rms() const { return count ? std::sqrt(sumSquared / count) : NAN; }
  double gain() const { return appliedSquared > 0 ? measuredTimesApplied / appliedSquared : NAN; }
};

void printRow(const char* label, const Errors& plain, const Errors& refined) {
  std::printf("%-22s %9.4f %9.4f %7.3f %4d | %9.5f %9.5f %8.5f %4d\n", label, plain.rms(),
              plain.largest, plain.gain(), plain.failed, refined.rms(), refined.largest,
              refined.gain(), refined.failed);
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One pattern, flattened as the program flattens its reference.
struct Reference {
  std::string name;
  cv::Mat raw, image, background;
};

void printAccuracy(const std::vector<Reference>& references, const RoiCorners& corners,
                   Motion motion) {
  const int roiCount = static_cast<int>(corners.rows());
  const std::vector<Shift> shifts = appliedShifts();
  CorrelationWorkspace correlation;
  RegistrationWorkspace registrationWorkspace;
  Errors allPlain, allRefined;
  long long iterations = 0, affineIterations = 0, registrations = 0;

  std::printf("\n%s: %zu translations per pattern, components 0.05 .. 2 px\n",
              motion == Motion::BandsMove ? "bands move, background stays"
                                          : "whole raw image moves, background included",
              shifts.size());
  std::printf("%-22s %9s %9s %7s %4s | %9s %9s %8s %4s\n", "pattern / ROI (x, y)", "plain RMS",
              "max", "gain", "NaN", "refin RMS", "max", "gain", "NaN");
  for (const Reference& reference : references) {
    ReferenceSpectra spectra(roiCount);
    for (int l = 0; l < roiCount; ++l)
      computeReferenceSpectrum(reference.image, corners, l, spectra, correlation);
    const RoiRegistration registration(reference.image, corners);

    std::vector<Errors> plain(roiCount), refined(roiCount);
    cv::Mat pattern;
    for (const Shift& shift : shifts) {
      preparePatternImage(translatedRaw(reference.raw, reference.background, shift, motion),
                          reference.background, pattern);
      for (int l = 0; l < roiCount; ++l) {
        const PeakLocation peak = correlateRoi(pattern, corners, l, spectra, correlation);
        const RoiShift centroid = centroidShift(correlation.correlationMap, peak);
        RoiShift fine{NAN, NAN};
        if (peak.found) {
          fine = refineRoiShift(pattern, corners, l, registration, peakShiftCol(peak),
                                peakShiftRow(peak), registrationWorkspace);
          iterations += registrationWorkspace.summary.iterations;
          affineIterations += registrationWorkspace.summary.affineIterations;
          ++registrations;
        }
        for (Errors* e : {&plain[l], &allPlain}) {
          e->add(centroid.shiftCol, shift.dx);
          e->add(centroid.shiftRow, shift.dy);
        }
        for (Errors* e : {&refined[l], &allRefined}) {
          e->add(fine.shiftCol, shift.dx);
          e->add(fine.shiftRow, shift.dy);
        }
      }
    }
    std::printf("%s\n", reference.name.c_str());
    for (int l = 0; l < roiCount; ++l) {
      const std::string label =
          "  (" + std::to_string(corners(l, 0)) + ", " + std::to_string(corners(l, 1)) + ")";
      printRow(label.c_str(), plain[l], refined[l]);
    }
  }
  printRow("all", allPlain, allRefined);
  std::printf("mean Gauss-Newton steps per refined ROI: %.2f, of which with the affine warp %.2f\n",
              registrations ? static_cast<double>(iterations) / registrations : 0.0,
              registrations ? static_cast<double>(affineIterations) / registrations : 0.0);
}

// Mean cost of one ROI measurement by each method, alternating the methods over several rounds
// so that a change of machine load hits both alike.
void printCost(const Reference& reference, const RoiCorners& corners) {
  const int roiCount = static_cast<int>(corners.rows());
  CorrelationWorkspace correlation;
  RegistrationWorkspace registrationWorkspace;
  ReferenceSpectra spectra(roiCount);
  for (int l = 0; l < roiCount; ++l)
    computeReferenceSpectrum(reference.image, corners, l, spectra, correlation);
  Clock::time_point start = Clock::now();
  const RoiRegistration registration(reference.image, corners);
  const double buildSeconds = secondsSince(start);
  const cv::Mat raw =
      translatedRaw(reference.raw, reference.background, {0.37, -0.81}, Motion::BandsMove);
  cv::Mat pattern;
  preparePatternImage(raw, reference.background, pattern);

  const int rounds = 8;
  const int repetitions = 40;
  double plainSeconds = 0, refinedSeconds = 0, prepareSeconds = 0;
  double plainBest = 1e30, refinedBest = 1e30;  // fastest round: least disturbed by other load
  double checksum = 0;  // keeps the measured work from being optimised away
  for (int round = 0; round < rounds; ++round) {
    start = Clock::now();
    for (int k = 0; k < repetitions; ++k)
      for (int l = 0; l < roiCount; ++l) {
        const PeakLocation peak = correlateRoi(pattern, corners, l, spectra, correlation);
        checksum += centroidShift(correlation.correlationMap, peak).shiftCol;
      }
    const double plainRound = secondsSince(start);
    plainSeconds += plainRound;
    plainBest = std::min(plainBest, plainRound);
    start = Clock::now();
    for (int k = 0; k < repetitions; ++k)
      for (int l = 0; l < roiCount; ++l) {
        const PeakLocation peak = correlateRoi(pattern, corners, l, spectra, correlation);
        checksum += refineRoiShift(pattern, corners, l, registration, peakShiftCol(peak),
                                   peakShiftRow(peak), registrationWorkspace)
                        .shiftCol;
      }
    const double refinedRound = secondsSince(start);
    refinedSeconds += refinedRound;
    refinedBest = std::min(refinedBest, refinedRound);
    start = Clock::now();
    for (int k = 0; k < repetitions / 4; ++k)
      preparePatternImage(raw, reference.background, pattern);
    prepareSeconds += secondsSince(start);
  }
  const double measurements = static_cast<double>(rounds) * repetitions * roiCount;
  const double plainRoi = plainSeconds / measurements * 1e3;
  const double refinedRoi = refinedSeconds / measurements * 1e3;
  const double prepare = prepareSeconds / (rounds * (repetitions / 4)) * 1e3;
  std::printf("\ncost on %s, one thread, mean of %.0f ROI measurements per method (checksum %g)\n",
              reference.name.c_str(), measurements, checksum);
  std::printf("  per ROI:   plain %.3f ms   refined %.3f ms   ratio %.2f\n", plainRoi,
              refinedRoi, refinedRoi / plainRoi);
  const double perRound = static_cast<double>(repetitions) * roiCount;
  std::printf("  per ROI, fastest round: plain %.3f ms   refined %.3f ms   ratio %.2f\n",
              plainBest / perRound * 1e3, refinedBest / perRound * 1e3, refinedBest / plainBest);
  const int typical = 12;  // the default roiCount
  const double plainPoint = prepare + typical * plainRoi;
  const double refinedPoint = prepare + typical * refinedRoi;
  std::printf("  per point (%d ROIs + %.3f ms flattening, file reading not counted): plain %.2f ms"
              "   refined %.2f ms   ratio %.2f\n",
              typical, prepare, plainPoint, refinedPoint, refinedPoint / plainPoint);
  std::printf("  once per run: registration templates %.2f ms for %d ROIs\n", buildSeconds * 1e3,
              roiCount);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) paths.push_back(argv[i]);
  if (paths.empty()) {
    const std::string source = HRSTRAIN_SOURCE_DIR;
    paths.push_back(source + "/tests/data/real-si/si_in.tiff");
    for (const char* name : {"si_out5mm.tiff", "si_out10mm.tiff"}) {
      const std::string path = source + "/../shared/data/real-si/" + name;
      if (std::filesystem::exists(path))
        paths.push_back(path);
      else
        std::printf("skipping %s (not present)\n", path.c_str());
    }
  }
  std::vector<Reference> references;
  for (const std::string& path : paths) {
    Reference reference;
    reference.name = std::filesystem::path(path).filename().string();
    std::string reason;
    if (!readPatternFile(path, reference.raw, &reason)) {
      std::printf("%s: %s\n", path.c_str(), reason.c_str());
      return 1;
    }
    prepareReferenceImage(reference.raw, reference.image, reference.background);
    references.push_back(reference);
  }

  // Five ROIs inside the screen disc, 60 px or more from the image border.
  RoiCorners corners(5, 2);
  corners << 112, 112, 60, 60, 164, 60, 60, 164, 164, 164;
  printAccuracy(references, corners, Motion::BandsMove);
  printAccuracy(references, corners, Motion::EverythingMoves);
  printCost(references.front(), corners);
  return 0;
}

