// Shifts of the real silicon pattern measured with hrstrain-map's registration setting
// (bandPassRegistrationOptions) when the background is not the one the flattening divides out: the
// bands moved over a fixed background that differs from the program's estimate, the whole raw
// image moved, and the bands moved over a background that drifts and tilts from pattern to
// pattern. Required for every construction: RMS error of the shift components at most 0.01 px
// and gain (least-squares slope of measured on applied shift) within 0.99 - 1.01. The applied
// shifts are exact Fourier translations, independent of the code under test.
//
// si_in.tiff: H. W. Ånes and J. Hjelen, NTNU 2021, kikuchipy-data "silicon_ebsd_moving_screen",
// CC BY 4.0 (see tests/data/real-si/README.md).

#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "correlation/correlation.h"
#include "correlation/preprocess.h"
#include "correlation/registration.h"
#include "support/roi_fixtures.h"
#include "translate_image.h"

namespace hrstrain {
namespace {

enum class Construction { FixedBackground, WholeImage, VaryingBackground };

struct Move {
  double dx, dy;  // px, right and down
  // VaryingBackground only: drift of the background (px) and illumination field
  // 1 + tiltX u + tiltY v + bowl (u^2 + v^2) / 2, u, v from -1 to 1 across the image.
  double driftX, driftY, tiltX, tiltY, bowl;
};

TEST(BackgroundShiftTest, MapSettingMeetsTheShiftTargetsOnEveryBackgroundConstruction) {
  cv::Mat raw;
  std::string reason;
  ASSERT_TRUE(readPatternFile(SILICON_PATTERN, raw, &reason)) << reason;
  cv::Mat reference, estimated;
  prepareReferenceImage(raw, reference, estimated);
  // The "true" background of (i) and (iii): narrower than the program's estimate (sigma about
  // 81 px), so dividing by the estimate leaves a ratio that varies across every ROI.
  cv::Mat raw64, background, content;
  raw.convertTo(raw64, CV_64F);
  cv::GaussianBlur(raw64, background, cv::Size(0, 0), 40, 40, cv::BORDER_REFLECT_101);
  cv::divide(raw64, background, content);

  const RoiCorners corners = cornersOf({{112, 112}, {60, 60}, {164, 60}, {60, 164}, {164, 164}});
  const int roiCount = static_cast<int>(corners.rows());
  // The whole-pixel start comes from the correlation of the band-passed images, as in the scan.
  const RegistrationOptions options = bandPassRegistrationOptions();
  cv::Mat filteredReference, blurred, scratch;
  bandPassImage(reference, options, filteredReference, blurred, scratch);
  CorrelationWorkspace correlation;
  ReferenceSpectra spectra(roiCount);
  for (int l = 0; l < roiCount; ++l)
    computeReferenceSpectrum(filteredReference, corners, l, spectra, correlation);
  const RoiRegistration registration(reference, corners, options);
  const RoiRegistration plain(reference, corners);
  RegistrationWorkspace workspace;

  // Components 0.05 - 2 px, all four sign combinations; backgrounds drifting by up to 8 px and
  // tilting by up to 15 % at the edge.
  const Move moves[] = {{0.05, 0.1, 6.5, -3.0, 0.12, -0.05, 0.08},
                        {-0.3, 0.75, -7.8, 2.2, -0.15, 0.10, -0.06},
                        {-1.25, -0.6, 3.1, 7.4, 0.04, 0.15, 0.10},
                        {2.0, -1.6, -4.4, -6.9, -0.09, -0.13, -0.10},
                        {0.5, -2.0, 0.0, 5.0, 0.15, 0.0, 0.05}};
  for (Construction construction :
       {Construction::FixedBackground, Construction::WholeImage, Construction::VaryingBackground}) {
    const std::string name = construction == Construction::FixedBackground ? "fixed background"
                             : construction == Construction::WholeImage    ? "whole image"
                                                                           : "varying background";
    SCOPED_TRACE(name);
    double squares = 0, measuredTimesApplied = 0, appliedSquared = 0, plainSquares = 0;
    int count = 0;
    for (const Move& move : moves) {
      cv::Mat moved;
      if (construction == Construction::WholeImage) {
        moved = fourierTranslated(raw64, move.dx, move.dy);
      } else {
        cv::Mat under = background.clone();
        if (construction == Construction::VaryingBackground) {
          const cv::Mat drift = (cv::Mat_<double>(2, 3) << 1, 0, move.driftX, 0, 1, move.driftY);
          cv::warpAffine(background, under, drift, background.size(), cv::INTER_CUBIC,
                         cv::BORDER_REFLECT_101);
          const double cx = 0.5 * (raw.cols - 1), cy = 0.5 * (raw.rows - 1);
          for (int r = 0; r < raw.rows; ++r)
            for (int c = 0; c < raw.cols; ++c) {
              const double u = (c - cx) / cx, v = (r - cy) / cy;
              under.at<double>(r, c) *= 1 + move.tiltX * u + move.tiltY * v +
                                        move.bowl * 0.5 * (u * u + v * v);
            }
        }
        cv::multiply(fourierTranslated(content, move.dx, move.dy), under, moved, 1, CV_32F);
      }
      cv::Mat pattern;
      preparePatternImage(moved, estimated, pattern);
      const cv::Mat& registered = registrationImage(pattern, registration, workspace);
      for (int l = 0; l < roiCount; ++l) {
        const PeakLocation peak = correlateRoi(registered, corners, l, spectra, correlation);
        ASSERT_TRUE(peak.found);
        const RoiShift shift = refineRoiShift(registered, corners, l, registration,
                                              peakShiftCol(peak), peakShiftRow(peak), workspace);
        ASSERT_EQ(workspace.summary.outcome, RoiOutcome::Converged) << "ROI " << l;
        const RoiShift unfiltered =
            construction == Construction::VaryingBackground
                ? RoiShift{NAN, NAN}
                : refineRoiShift(pattern, corners, l, plain, peakShiftCol(peak),
                                 peakShiftRow(peak), workspace);
        for (const auto& [measured, applied, other] :
             {std::tuple{shift.shiftCol, move.dx, unfiltered.shiftCol},
              std::tuple{shift.shiftRow, move.dy, unfiltered.shiftRow}}) {
          squares += (measured - applied) * (measured - applied);
          plainSquares += (other - applied) * (other - applied);
          measuredTimesApplied += measured * applied;
          appliedSquared += applied * applied;
          ++count;
        }
      }
    }
    const double rms = std::sqrt(squares / count);
    const double gain = measuredTimesApplied / appliedSquared;
    EXPECT_LE(rms, 0.01);
    EXPECT_GE(gain, 0.99);
    EXPECT_LE(gain, 1.01);
    // The construction does defeat the registration of the unfiltered flattened patterns, so the
    // figures above are the band-pass's doing (with the varying background the unfiltered
    // registration mostly fails to converge; not compared).
    if (construction != Construction::VaryingBackground) {
      EXPECT_GT(std::sqrt(plainSquares / count), 0.02);
    }
  }
}

}  // namespace
}  // namespace hrstrain
