// How much the refined ROI shift depends on the background: translations of the real silicon
// pattern whose background the program's flattening does not remove exactly, measured with
// each registration variant.
//
// Two constructions, both from tests/data/real-si/si_in.tiff (raw reference R):
//  (i)  bands over a fixed background that is not the program's estimate: B = Gaussian blur of
//       R with sigma 40 px (the program estimates its own, wider background from R), content
//       C = R / B translated by d and multiplied back by B. The flattened scan pattern is then
//       C(x - d) B(x) / B_est(x), the flattened reference C(x) B(x) / B_est(x): the ratio
//       B / B_est stays where it is while the bands move.
//  (ii) the whole raw image translated by d, background included: the flattened pattern carries
//       B_est(x - d) / B_est(x).
//  (iii) a background that varies across the scan: the bands of (i) over the sigma-40 background
//       moved by its own drift (up to 8 px per axis, different for every pattern, as the
//       illumination wanders while the beam scans) and multiplied by a smooth illumination field
//       different for every pattern (a tilt of up to +-15 % at the screen edge and a bowl of up
//       to +-10 % there), drawn from a fixed seed. The reference is the undrifted, untilted
//       pattern of (i) at d = 0, so no single background estimate fits both.
// In (i) and (ii), the flattened pattern is the flattened reference translated by d times a slowly
// varying factor of about 1 + d . grad(ln ratio), i.e. a gain that changes linearly across a
// ROI. Translations are exact (Fourier phase shifts); 40 shifts with components 0.05 - 2 px,
// both signs, at 5 ROIs inside the screen disc. Printed per variant: RMS and largest error of
// the shift components (px), gain (least-squares slope of measured on applied), NaN count.
//
// Usage: background_shifts [pattern.tiff]. si_in.tiff: H. W. Ånes and J. Hjelen, NTNU 2021,
// kikuchipy-data "silicon_ebsd_moving_screen", CC BY 4.0.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "correlation/correlation.h"
#include "correlation/preprocess.h"
#include "correlation/registration.h"
#include "correlation/translate_image.h"

namespace {

using namespace hrstrain;

struct Shift {
  double dx, dy;  // px, image frame (right, down)
};

// 10 amounts x 4 directions, every component 0.05 - 2 px, both signs on both axes, the two
// axes never equal.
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

struct Variant {
  std::string name;
  RegistrationOptions options;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string path =
      argc > 1 ? argv[1] : std::string(HRSTRAIN_SOURCE_DIR) + "/tests/data/real-si/si_in.tiff";
  cv::Mat raw;
  std::string reason;
  if (!readPatternFile(path, raw, &reason)) {
    std::printf("%s: %s\n", path.c_str(), reason.c_str());
    return 1;
  }
  cv::Mat reference, estimated;
  prepareReferenceImage(raw, reference, estimated);
  cv::Mat raw64, fixedBackground, content;
  raw.convertTo(raw64, CV_64F);
  cv::GaussianBlur(raw64, fixedBackground, cv::Size(0, 0), 40, 40, cv::BORDER_REFLECT_101);
  cv::divide(raw64, fixedBackground, content);

  RoiCorners corners(5, 2);
  corners << 112, 112, 60, 60, 164, 60, 60, 164, 164, 164;
  const int roiCount = static_cast<int>(corners.rows());

  std::vector<Variant> variants;
  variants.push_back({"affine, offset + gain (default)", RegistrationOptions()});
  RegistrationOptions translation;
  translation.shape = ShapeFunction::Translation;
  variants.push_back({"translation, offset + gain", translation});
  for (const char* which : {"affine", "translation"}) {
    RegistrationOptions linear;
    linear.shape = std::string(which) == "affine" ? ShapeFunction::Affine
                                                  : ShapeFunction::Translation;
    linear.intensityModel = IntensityModel::LinearGainAndOffset;
    variants.push_back({std::string(which) == "affine" ? "affine, linear gain + offset"
                                                       : "translation, linear gain + offset",
                        linear});
  }

  for (double sigma : {4.0, 8.0, 16.0}) {
    RegistrationOptions bandPass;
    bandPass.bandPassSigma = sigma;
    variants.push_back(
        {"affine, band-pass sigma " + std::to_string(static_cast<int>(sigma)) + " px", bandPass});
  }
  {
    RegistrationOptions boxes;
    boxes.bandPassSigma = 8;
    boxes.bandPassBoxes = true;
    variants.push_back({"affine, band-pass 8 px, three boxes", boxes});
  }
  {
    RegistrationOptions both;
    both.bandPassSigma = 8;
    both.intensityModel = IntensityModel::LinearGainAndOffset;
    variants.push_back({"affine, band-pass 8 px + linear", both});
  }

  {
    // hrstrain-map's setting: the programs' band-pass with the coarse start, with the whole-pixel
    // start from the full correlation and from the half-resolution one.
    RegistrationOptions map = bandPassRegistrationOptions();
    map.coarseStart = true;
    variants.push_back({"hrstrain-map, full-res start", map});
    map.halfResolutionStart = true;
    variants.push_back({"hrstrain-map, half-res start", map});
  }

  CorrelationWorkspace correlation;
  HalfResolutionWorkspace half;
  ReferenceSpectra spectra(roiCount);
  for (int l = 0; l < roiCount; ++l)
    computeReferenceSpectrum(reference, corners, l, spectra, correlation);
  std::vector<RoiRegistration> registrations;
  for (const Variant& v : variants)
    registrations.emplace_back(reference, corners, v.options);
  // A variant that registers filtered images also takes its whole-pixel start from the
  // correlation of the filtered images (as hrstrain-map does): the spectra of its filtered
  // reference.
  std::vector<ReferenceSpectra> filteredSpectra;
  std::vector<HalfResolutionSpectra> halfSpectra;
  for (const Variant& v : variants) {
    filteredSpectra.emplace_back(roiCount);
    halfSpectra.emplace_back(roiCount);
    if (!filtersImage(v.options)) continue;
    cv::Mat filtered, blurred, scratch;
    bandPassImage(reference, v.options, filtered, blurred, scratch);
    for (int l = 0; l < roiCount; ++l) {
      computeReferenceSpectrum(filtered, corners, l, filteredSpectra.back(), correlation);
      computeHalfResolutionSpectrum(filtered, corners, l, halfSpectra.back(), half);
    }
  }

  const std::vector<Shift> shifts = appliedShifts();
  // (iii)'s per-pattern drift and illumination field, one per applied shift.
  struct Variation {
    double driftX, driftY, tiltX, tiltY, bowl;
  };
  std::vector<Variation> variations;
  {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> symmetric(-1.0, 1.0);
    for (size_t k = 0; k < appliedShifts().size(); ++k)
      variations.push_back({8 * symmetric(rng), 8 * symmetric(rng), 0.15 * symmetric(rng),
                            0.15 * symmetric(rng), 0.10 * symmetric(rng)});
  }
  const auto illumination = [&](const Variation& v) {
    cv::Mat field(raw.rows, raw.cols, CV_64F);
    const double cx = 0.5 * (raw.cols - 1), cy = 0.5 * (raw.rows - 1);
    for (int r = 0; r < raw.rows; ++r)
      for (int c = 0; c < raw.cols; ++c) {
        const double u = (c - cx) / cx, w = (r - cy) / cy;
        field.at<double>(r, c) = 1 + v.tiltX * u + v.tiltY * w + v.bowl * 0.5 * (u * u + w * w);
      }
    return field;
  };

  for (int construction = 0; construction < 3; ++construction) {
    std::printf("\n%s\n", construction == 0
                              ? "(i) bands move over a fixed background (Gaussian sigma 40 px)"
                          : construction == 1
                              ? "(ii) whole raw image moves, background included"
                              : "(iii) bands move over a background that drifts and tilts from "
                                "pattern to pattern");
    std::vector<Errors> errors(variants.size());
    std::vector<long long> steps(variants.size(), 0);
    std::vector<std::array<int64_t, ROI_OUTCOME_COUNT>> outcomes(variants.size());
    std::vector<RegistrationWorkspace> workspaces(variants.size());
    cv::Mat pattern;
    std::vector<const cv::Mat*> registered(variants.size());
    for (size_t k = 0; k < shifts.size(); ++k) {
      const Shift& shift = shifts[k];
      cv::Mat moved;
      if (construction == 0) {
        cv::multiply(fourierTranslated(content, shift.dx, shift.dy), fixedBackground, moved, 1,
                     CV_32F);
      } else if (construction == 1) {
        moved = fourierTranslated(raw64, shift.dx, shift.dy);
      } else {
        const Variation& v = variations[k];
        cv::Mat background;
        // The background is smooth: a bicubic shift is exact enough, and unlike the Fourier
        // shift it does not wrap the far edge in.
        const cv::Mat drift = (cv::Mat_<double>(2, 3) << 1, 0, v.driftX, 0, 1, v.driftY);
        cv::warpAffine(fixedBackground, background, drift, fixedBackground.size(), cv::INTER_CUBIC,
                       cv::BORDER_REFLECT_101);
        cv::multiply(background, illumination(v), background);
        cv::multiply(fourierTranslated(content, shift.dx, shift.dy), background, moved, 1,
                     CV_32F);
      }
      preparePatternImage(moved, estimated, pattern);
      for (size_t v = 0; v < variants.size(); ++v)
        registered[v] = &registrationImage(pattern, registrations[v], workspaces[v]);
      for (int l = 0; l < roiCount; ++l) {
        const PeakLocation plainPeak = correlateRoi(pattern, corners, l, spectra, correlation);
        for (size_t v = 0; v < variants.size(); ++v) {
          if (variants[v].options.halfResolutionStart && filtersImage(variants[v].options)) {
            const RoiShift s = refineFromHalfResolutionStart(
                *registered[v], corners, l, halfSpectra[v], half, filteredSpectra[v], correlation,
                registrations[v], workspaces[v]);
            steps[v] += workspaces[v].summary.iterations;
            ++outcomes[v][static_cast<size_t>(workspaces[v].summary.outcome)];
            errors[v].add(s.shiftCol, shift.dx);
            errors[v].add(s.shiftRow, shift.dy);
            continue;
          }
          const PeakLocation peak =
              filtersImage(variants[v].options)
                  ? correlateRoi(*registered[v], corners, l, filteredSpectra[v], correlation)
                  : plainPeak;
          RoiShift s{NAN, NAN};
          if (peak.found) {
            s = refineRoiShift(*registered[v], corners, l, registrations[v], peakShiftCol(peak),
                               peakShiftRow(peak), workspaces[v]);
            steps[v] += workspaces[v].summary.iterations;
          }
          ++outcomes[v][static_cast<size_t>(peak.found ? workspaces[v].summary.outcome
                                                       : RoiOutcome::NoCorrelationPeak)];
          errors[v].add(s.shiftCol, shift.dx);
          errors[v].add(s.shiftRow, shift.dy);
        }
      }
    }
    std::printf("%-36s %10s %10s %9s %4s %6s\n", "variant", "RMS px", "max px", "gain", "NaN",
                "steps");
    for (size_t v = 0; v < variants.size(); ++v)
      std::printf("%-36s %10.5f %10.5f %9.5f %4d %6.2f\n", variants[v].name.c_str(),
                  errors[v].rms(),
                  errors[v].largest, errors[v].gain(), errors[v].failed,
                  static_cast<double>(steps[v]) / (shifts.size() * roiCount));
    for (size_t v = 0; v < variants.size(); ++v)
      if (errors[v].failed)
        std::printf("  %s: %s\n", variants[v].name.c_str(),
                    describeRoiOutcomes(outcomes[v]).c_str());
  }
  return 0;
}
