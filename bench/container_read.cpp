// Cost of getting one pattern from an HDF5 container, against decoding the same pattern from a
// 16-bit PNG file (not a test: run it).
//
// Usage: container_read [PATTERNS [WORK_DIR]]
// Writes PATTERNS (default 200) 480 x 480 16-bit patterns, made from the real silicon pattern
// tests/data/real-si/si_in.tiff scaled to 12 bits (a camera's usual depth) with point-dependent
// noise so that no two compress alike, into
//   - an open h5ebsd container, uncompressed, one pattern per chunk,
//   - the same container LZF-compressed (HDF5 filter 32000, as H5OINA 5.0 - 7.0 files are),
//   - one 16-bit PNG per pattern,
// then reads every pattern back in scan order through the program's readers (PatternSource::
// readPattern for the containers, cv::imread for the PNGs) and prints milliseconds per pattern
// (best of three passes; the files are in the page cache after writing, so this is the decode
// cost, not the disk's).

#include <hdf5.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "io/hdf5/hdf5_file.h"
#include "io/hdf5/hdf5_formats.h"

namespace {

using Clock = std::chrono::steady_clock;

void writeScalar(hid_t group, const char* name, long long value) {
  hid_t space = H5Screate(H5S_SCALAR);
  hid_t d = H5Dcreate2(group, name, H5T_STD_I64LE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  H5Dwrite(d, H5T_NATIVE_LLONG, H5S_ALL, H5S_ALL, H5P_DEFAULT, &value);
  H5Dclose(d);
  H5Sclose(space);
}

// A minimal open h5ebsd container: one row of `patterns.size()` points.
bool writeContainer(const std::string& path, const std::vector<cv::Mat>& patterns, bool lzf) {
  const int h = patterns[0].rows, w = patterns[0].cols;
  hid_t f = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  if (f < 0) return false;
  hid_t lcpl = H5Pcreate(H5P_LINK_CREATE);
  H5Pset_create_intermediate_group(lcpl, 1);
  hid_t header = H5Gcreate2(f, "Scan 1/EBSD/Header", lcpl, H5P_DEFAULT, H5P_DEFAULT);
  hid_t data = H5Gcreate2(f, "Scan 1/EBSD/Data", lcpl, H5P_DEFAULT, H5P_DEFAULT);
  writeScalar(header, "n_rows", 1);
  writeScalar(header, "n_columns", static_cast<long long>(patterns.size()));
  writeScalar(header, "pattern_width", w);
  writeScalar(header, "pattern_height", h);
  const hsize_t dims[3] = {patterns.size(), static_cast<hsize_t>(h), static_cast<hsize_t>(w)};
  const hsize_t chunk[3] = {1, static_cast<hsize_t>(h), static_cast<hsize_t>(w)};
  hid_t space = H5Screate_simple(3, dims, nullptr);
  hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
  H5Pset_chunk(dcpl, 3, chunk);
  // Optional, as h5py sets it: a chunk that LZF cannot shrink is stored as it is.
  if (lzf && H5Pset_filter(dcpl, 32000, H5Z_FLAG_OPTIONAL, 0, nullptr) < 0) return false;
  hid_t d = H5Dcreate2(data, "patterns", H5T_STD_U16LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
  if (d < 0) return false;
  hid_t mem = H5Screate_simple(2, dims + 1, nullptr);
  bool ok = true;
  for (size_t i = 0; i < patterns.size() && ok; ++i) {
    const hsize_t start[3] = {i, 0, 0};
    const hsize_t count[3] = {1, dims[1], dims[2]};
    H5Sselect_hyperslab(space, H5S_SELECT_SET, start, nullptr, count, nullptr);
    ok = H5Dwrite(d, H5T_NATIVE_UINT16, mem, space, H5P_DEFAULT, patterns[i].data) >= 0;
  }
  H5Sclose(mem);
  H5Dclose(d);
  H5Pclose(dcpl);
  H5Sclose(space);
  H5Gclose(data);
  H5Gclose(header);
  H5Pclose(lcpl);
  H5Fclose(f);
  return ok;
}

template <class F>
double bestMsPerPattern(int passes, size_t n, F&& pass) {
  double best = 1e300;
  for (int p = 0; p < passes; ++p) {
    const auto t0 = Clock::now();
    pass();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    best = std::min(best, ms / static_cast<double>(n));
  }
  return best;
}

long long fileBytes(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return -1;
  std::fseek(f, 0, SEEK_END);
  const long long n = std::ftell(f);
  std::fclose(f);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  std::string dir = argc > 2 ? argv[2] : "";
  if (dir.empty()) {
    char tmpl[] = "/tmp/container_read_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    dir = tmpl;
  }
  const cv::Mat si =
      cv::imread(std::string(HRSTRAIN_SOURCE_DIR) + "/tests/data/real-si/si_in.tiff",
                 cv::IMREAD_UNCHANGED);
  if (si.empty()) {
    std::fprintf(stderr, "cannot read tests/data/real-si/si_in.tiff\n");
    return 1;
  }
  std::vector<cv::Mat> patterns(static_cast<size_t>(count));
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.f, 20.f);
  for (auto& p : patterns) {
    cv::Mat f;
    si.convertTo(f, CV_32F, 16.0);
    for (int r = 0; r < f.rows; ++r)
      for (int c = 0; c < f.cols; ++c) f.at<float>(r, c) += noise(rng);
    f.convertTo(p, CV_16U);
  }

  hrstrain::initialiseHdf5();  // loads the LZF filter's library for the writer too
  const std::string plain = dir + "/plain.h5", lzf = dir + "/lzf.h5";
  if (!writeContainer(plain, patterns, false) || !writeContainer(lzf, patterns, true)) {
    std::fprintf(stderr, "HDF5: %s\n", hrstrain::hdf5LastError().c_str());
    std::fprintf(stderr, "cannot write the containers in %s (LZF filter missing?)\n",
                 dir.c_str());
    return 1;
  }
  std::vector<std::string> pngs;
  long long pngBytes = 0;
  for (int i = 0; i < count; ++i) {
    pngs.push_back(dir + "/p" + std::to_string(i) + ".png");
    cv::imwrite(pngs.back(), patterns[static_cast<size_t>(i)]);
    pngBytes += fileBytes(pngs.back());
  }

  std::printf("container_read: %d patterns of 480 x 480 uint16, single thread, best of 3\n",
              count);
  std::printf("%-28s %12s %14s\n", "source", "ms/pattern", "MB on disk");
  for (const auto& [name, path] : {std::pair{"h5ebsd uncompressed", plain},
                                   std::pair{"h5ebsd LZF", lzf}}) {
    std::string reason;
    auto source = hrstrain::h5ebsdFormat().open(path, hrstrain::SourceOptions(), &reason);
    if (!source) {
      std::fprintf(stderr, "%s\n", reason.c_str());
      return 1;
    }
    cv::Mat raw;
    int bad = 0;
    const double ms = bestMsPerPattern(3, static_cast<size_t>(count), [&] {
      for (int i = 0; i < count; ++i) bad += !source->readPattern(0, i, raw, nullptr);
    });
    // Check the last pattern read is the one written.
    bad += cv::countNonZero(raw != patterns.back()) != 0;
    std::printf("%-28s %12.3f %14.1f%s\n", name, ms, fileBytes(path) / 1e6,
                bad ? "  (READ ERRORS)" : "");
  }
  cv::Mat png;
  const double pngMs = bestMsPerPattern(3, static_cast<size_t>(count), [&] {
    for (const std::string& p : pngs) png = cv::imread(p, cv::IMREAD_UNCHANGED);
  });
  std::printf("%-28s %12.3f %14.1f\n", "16-bit PNG, cv::imread", pngMs, pngBytes / 1e6);
  if (argc <= 2) std::system(("rm -rf '" + dir + "'").c_str());
  return 0;
}
