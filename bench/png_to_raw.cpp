// Decodes 16-bit grey images (any format OpenCV reads) and appends their pixels, row by row, as
// little-endian uint16 to one raw file: the input of bench/map-speed's container writers, which
// have no image decoder of their own.
// Usage: png_to_raw OUT IMAGE...
#include <cstdio>
#include <fstream>

#include <opencv2/imgcodecs.hpp>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: png_to_raw OUT IMAGE...\n");
    return 1;
  }
  std::ofstream out(argv[1], std::ios::binary);
  for (int i = 2; i < argc; ++i) {
    const cv::Mat image = cv::imread(argv[i], cv::IMREAD_UNCHANGED);
    if (image.type() != CV_16UC1 || !image.isContinuous()) {
      std::fprintf(stderr, "png_to_raw: %s: not a 16-bit grey image\n", argv[i]);
      return 1;
    }
    out.write(reinterpret_cast<const char*>(image.data),
              static_cast<std::streamsize>(image.total() * 2));
  }
  return out ? 0 : 1;
}
