#pragma once
// Exact sub-pixel translation of a pattern image, for tests and benchmarks that need a scan
// pattern whose true shift is known.

#include <cmath>

#include <opencv2/core.hpp>

namespace hrstrain {

// image (single channel, any depth) translated by (dx, dy) pixels, content moving right and
// down (image frame), as CV_32F. The translation is a Fourier phase shift, which is exact for
// a band-limited periodic image. The image is first mirrored to twice its size (even extension,
// ... c b a | a b c ...), so that its periodic continuation has no jump at the border; what is
// left are small ripples from the kinks at the mirror lines, which die out within a few tens of
// pixels, so ROIs should keep away from the image border.
inline cv::Mat fourierTranslated(const cv::Mat& image, double dx, double dy) {
  cv::Mat source;
  image.convertTo(source, CV_64F);
  cv::Mat extended;
  cv::copyMakeBorder(source, extended, 0, source.rows, 0, source.cols, cv::BORDER_REFLECT);
  cv::Mat spectrum;
  cv::dft(extended, spectrum, cv::DFT_COMPLEX_OUTPUT);
  const int rows = extended.rows;
  const int cols = extended.cols;
  const double twoPi = 2 * 3.141592653589793;
  for (int v = 0; v < rows; ++v) {
    // Signed frequency in cycles per pixel; the Nyquist bin takes +1/2 and, because only the
    // real part of the result is kept, acts as the symmetric cos(pi d) weighting.
    const double fy = static_cast<double>(v <= rows / 2 ? v : v - rows) / rows;
    cv::Vec2d* line = spectrum.ptr<cv::Vec2d>(v);
    for (int u = 0; u < cols; ++u) {
      const double fx = static_cast<double>(u <= cols / 2 ? u : u - cols) / cols;
      const double phase = -twoPi * (fx * dx + fy * dy);
      const double c = std::cos(phase), s = std::sin(phase);
      const double re = line[u][0], im = line[u][1];
      line[u] = cv::Vec2d(re * c - im * s, re * s + im * c);
    }
  }
  cv::Mat shifted;
  cv::dft(spectrum, shifted, cv::DFT_INVERSE | cv::DFT_SCALE | cv::DFT_COMPLEX_OUTPUT);
  cv::Mat planes[2];
  cv::split(shifted, planes);
  cv::Mat result;
  planes[0](cv::Rect(0, 0, image.cols, image.rows)).convertTo(result, CV_32F);
  return result;
}

}  // namespace hrstrain
