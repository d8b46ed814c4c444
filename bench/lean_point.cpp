// hrstrain-map's own per-point work, timed in one process on one thread (not a test: run it to
// compare two builds of flattenPatternImage / correlateRoiLean, alternating, on the same files).
//
// The cost of a point beyond its floor (raw read + 2N transforms) is made of passes that are
// bound by memory rather than arithmetic: the flattening streams the raw pattern, the reference
// background and the flattened image; each ROI's correlation streams the ROI, its reference
// spectrum (528 KB, from the last-level cache), the pattern spectrum and the map. Whole runs
// and bench/map_floor stages move by +-5 % between runs on a shared machine, which hides
// changes of a few hundredths of a millisecond; this loop keeps everything else out and prints
// each round, so that two builds run one after the other can be compared round by round.
//
// Usage: lean_point REFERENCE PATTERN... [--rounds R]
//   The reference and the patterns are pattern files of one size (hrstrain-synth's PNGs). The
//   ROIs are hrstrain-synth's 640 x 640 layout when the patterns are 640 x 640 (the 12 of
//   bench/map-speed), otherwise a 3 x 3 grid inside the pattern. Per round, 100 points cycle over
//   the patterns: each is flattened (flattenPatternImage, timed), then its N ROIs are correlated
//   (correlateRoiLean + leanCentroidShift, timed); then 2N bare forward transforms are timed per
//   point, the transform part of the floor. Prints ms per point (CPU time of the thread) and a
//   checksum of the shifts, which tells whether two builds still agree (to rounding).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "correlation/correlation.h"
#include "correlation/preprocess.h"

namespace {

double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace hrstrain;
  std::vector<std::string> files;
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
      rounds = std::atoi(argv[++i]);
    else
      files.emplace_back(argv[i]);
  }
  if (files.size() < 2 || rounds < 1) {
    std::fprintf(stderr, "usage: lean_point REFERENCE PATTERN... [--rounds R]\n");
    return 2;
  }
  std::string reason;
  cv::Mat raw;
  if (!readPatternFile(files[0], raw, &reason)) return std::fprintf(stderr, "%s\n", reason.c_str()), 1;
  cv::Mat referenceImage, background;
  prepareReferenceImage(raw, referenceImage, background);
  std::vector<cv::Mat> patterns;
  for (size_t i = 1; i < files.size(); ++i) {
    cv::Mat m;
    if (!readPatternFile(files[i], m, &reason)) return std::fprintf(stderr, "%s\n", reason.c_str()), 1;
    patterns.push_back(m);
  }
  std::vector<std::pair<int, int>> corners;
  if (raw.cols == 640 && raw.rows == 640) {
    for (int y : {20, 192, 364})
      for (int x : {20, 135, 249, 364}) corners.emplace_back(x, y);
  } else {
    for (int k = 0; k < 9; ++k)
      corners.emplace_back((raw.cols - LEGACY_ROI_SIZE) * (k % 3) / 2,
                           (raw.rows - LEGACY_ROI_SIZE) * (k / 3) / 2);
  }
  const int roiCount = static_cast<int>(corners.size());
  RoiCorners rois(roiCount, 2);
  for (int i = 0; i < roiCount; ++i) rois(i, 0) = corners[i].first, rois(i, 1) = corners[i].second;
  ReferenceSpectra spectra(roiCount);
  CorrelationWorkspace workspace;
  for (int i = 0; i < roiCount; ++i)
    computeReferenceSpectrum(referenceImage, rois, i, spectra, workspace);

  constexpr int POINTS = 100;
  cv::Mat image;
  std::vector<float> scratch;
  double checksum = 0;
  std::printf("%d x %d px, %d ROIs, %zu patterns, ms per point:\n", raw.cols, raw.rows, roiCount,
              patterns.size());
  for (int round = 0; round < rounds; ++round) {
    double flattening = 0, correlation = 0, transforms = 0;
    for (int p = 0; p < POINTS; ++p) {
      const double t0 = threadSeconds();
      flattenPatternImage(patterns[p % patterns.size()], background, image, scratch, &reason);
      const double t1 = threadSeconds();
      for (int roi = 0; roi < roiCount; ++roi) {
        const PeakLocation peak = correlateRoiLean(image, rois, roi, spectra, workspace);
        const RoiShift shift = leanCentroidShift(workspace, peak);
        checksum += shift.shiftCol + shift.shiftRow;
      }
      const double t2 = threadSeconds();
      flattening += t1 - t0;
      correlation += t2 - t1;
    }
    const double t = threadSeconds();
    for (int p = 0; p < POINTS; ++p)
      for (int k = 0; k < 2 * roiCount; ++k) executeLeanForwardTransform(workspace);
    transforms = threadSeconds() - t;
    std::printf("  round %d: flattening %.3f, N correlations %.3f, 2N bare transforms %.3f, "
                "(flattening + correlations) / transforms %.2f\n",
                round, 1e3 * flattening / POINTS, 1e3 * correlation / POINTS,
                1e3 * transforms / POINTS, (flattening + correlation) / transforms);
  }
  std::printf("checksum of the shifts: %.12g\n", checksum);
  return 0;
}
