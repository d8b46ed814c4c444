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
// In both, the flattened pattern is the flattened reference translated by d times a slowly
// varying factor of about 1 + d . grad(ln ratio), i.e. a gain that changes linearly across a
// ROI. Translations are exact (Fourier phase shifts); 40 shifts with components 0.05 - 2 px,
// both signs, at 5 ROIs inside the screen disc. Printed per variant: RMS and largest error of
// the shift components (px), gain (least-squares slope of measured on applied), NaN count.
//
// Usage: background_shifts [pattern.tiff]. si_in.tiff: H. W. Ånes and J. Hjelen, NTNU 2021,
// kikuchipy-data "silicon_ebsd_moving_screen", CC BY 4.0.

#include <algorithm>
#include <cmath>
#include <cstdio>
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
    RegistrationOptions both;
    both.bandPassSigma = 8;
    both.intensityModel = IntensityModel::LinearGainAndOffset;
    variants.push_back({"affine, band-pass 8 px + linear", both});
  }

  CorrelationWorkspace correlation;
  ReferenceSpectra spectra(roiCount);
  for (int l = 0; l < roiCount; ++l)
    computeReferenceSpectrum(reference, corners, l, spectra, correlation);
  std::vector<RoiRegistration> registrations;
  for (const Variant& v : variants)
    registrations.emplace_back(reference, corners, v.options);

  const std::vector<Shift> shifts = appliedShifts();
  for (int construction = 0; construction < 2; ++construction) {
    std::printf("\n%s\n", construction == 0
                              ? "(i) bands move over a fixed background (Gaussian sigma 40 px)"
                              : "(ii) whole raw image moves, background included");
    std::vector<Errors> errors(variants.size());
    std::vector<long long> steps(variants.size(), 0);
    std::vector<RegistrationWorkspace> workspaces(variants.size());
    cv::Mat pattern;
    std::vector<const cv::Mat*> registered(variants.size());
    for (const Shift& shift : shifts) {
      cv::Mat moved;
      if (construction == 0)
        cv::multiply(fourierTranslated(content, shift.dx, shift.dy), fixedBackground, moved, 1,
                     CV_32F);
      else
        moved = fourierTranslated(raw64, shift.dx, shift.dy);
      preparePatternImage(moved, estimated, pattern);
      for (size_t v = 0; v < variants.size(); ++v)
        registered[v] = &registrationImage(pattern, registrations[v], workspaces[v]);
      for (int l = 0; l < roiCount; ++l) {
        const PeakLocation peak = correlateRoi(pattern, corners, l, spectra, correlation);
        for (size_t v = 0; v < variants.size(); ++v) {
          RoiShift s{NAN, NAN};
          if (peak.found) {
            s = refineRoiShift(*registered[v], corners, l, registrations[v], peakShiftCol(peak),
                               peakShiftRow(peak), workspaces[v]);
            steps[v] += workspaces[v].summary.iterations;
          }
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
  }
  return 0;
}
