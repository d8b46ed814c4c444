// Structural mutations of the HDF5 containers: every dataset of a small container of each format
// deleted, retyped (fixed and variable-length strings, an h5py boolean enum), reshaped, declared
// 2^40 long without data, filled with NaN or 1e30, cut to half, or put behind a filter no
// library has (tests/io/fixtures/make_mutations.py writes them,
// with h5py). Whatever a variant holds, the readers must not crash, overflow, read out of bounds
// or allocate for a size the file does not store (the ASan + UBSan build runs this test too),
// every refusal must name the file, and what they accept must be self-consistent. The variants
// that break what a format cannot do without (its grid size, its patterns, its orientations)
// must be refused, naming the dataset.

#include <sys/resource.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io/hdf5/hdf5_container.h"
#include "io/hdf5/hdf5_formats.h"

#if defined(__SANITIZE_ADDRESS__)
#define HRSTRAIN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HRSTRAIN_ASAN 1
#endif
#endif

namespace hrstrain {
namespace {

struct Variant {
  std::string file, format, dataset, mutation, must;
};

std::vector<Variant> readManifest(const std::string& path) {
  std::vector<Variant> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Variant v;
    if (std::getline(fields, v.file, '\t') && std::getline(fields, v.format, '\t') &&
        std::getline(fields, v.dataset, '\t') && std::getline(fields, v.mutation, '\t') &&
        std::getline(fields, v.must, '\t'))
      out.push_back(v);
  }
  return out;
}

const PatternFormat* formatNamed(const std::vector<PatternFormat>& formats,
                                 const std::string& name) {
  for (const PatternFormat& f : formats)
    if (f.name == name) return &f;
  return nullptr;
}

std::string baseName(const std::string& dataset) {
  const size_t slash = dataset.rfind('/');
  return slash == std::string::npos ? dataset : dataset.substr(slash + 1);
}

// Opens the variant's patterns; a refusal must name the file, an accepted source must give
// patterns of its declared size (or a reason per point). True when it opened.
bool openAndReadEveryPattern(const PatternFormat& format, const std::string& path,
                             bool unprocessed, std::string* reason) {
  SourceOptions options;
  options.unprocessedPatterns = unprocessed;
  auto source = format.open(path, options, reason);
  if (!source) {
    EXPECT_NE(reason->find(path), std::string::npos) << "refusal without the file: " << *reason;
    return false;
  }
  const ScanGrid grid = source->grid();
  EXPECT_GT(grid.rows, 0);
  EXPECT_GT(grid.columns, 0);
  const cv::Mat background = source->staticBackground();
  if (!background.empty())
    EXPECT_EQ(background.size(), cv::Size(source->patternWidth(), source->patternHeight()));
  cv::Mat raw;
  for (int r = 0; r < grid.rows; ++r) {
    for (int c = 0; c < grid.columns; ++c) {
      std::string why;
      if (source->readPattern(r, c, raw, &why)) {
        EXPECT_EQ(raw.cols, source->patternWidth());
        EXPECT_EQ(raw.rows, source->patternHeight());
      } else {
        EXPECT_FALSE(why.empty());
      }
    }
  }
  return true;
}

TEST(Hdf5Mutations, EveryVariantIsReadOrRefusedSafely) {
  const char* dir = std::getenv("HRSTRAIN_HDF5_FIXTURES");
  if (!dir || !std::ifstream(std::string(dir) + "/complete"))
    GTEST_SKIP() << "no fixture containers (run through ctest, with python3-h5py installed)";
  const std::string mutations = std::string(dir) + "/mutations";
  const std::vector<Variant> variants = readManifest(mutations + "/manifest.tsv");
  ASSERT_FALSE(variants.empty()) << "no variants in " << mutations << "/manifest.tsv";
#ifndef HRSTRAIN_ASAN
  // A read that trusted a declared size would ask for gigabytes; with the address space capped
  // it fails here (std::bad_alloc or a failed allocation) instead of paging the machine.
  // (AddressSanitizer reserves terabytes of address space, so the cap is left to its build.)
  const rlimit cap{rlim_t(3) << 30, rlim_t(3) << 30};
  setrlimit(RLIMIT_AS, &cap);
#endif
  const std::vector<PatternFormat> formats = hdf5PatternFormats();
  int refusedAsRequired = 0;
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.file + ": " + v.mutation + " '" + v.dataset + "'");
    const PatternFormat* format = formatNamed(formats, v.format);
    ASSERT_NE(format, nullptr) << v.format;
    const std::string path = mutations + "/" + v.file;
    const std::string what = baseName(v.dataset);

    std::string reason;
    const bool opened = openAndReadEveryPattern(*format, path, true, &reason);
    if (v.format == "h5oina") {  // its second stack, which nothing requires
      std::string other;
      openAndReadEveryPattern(*format, path, false, &other);
    }

    IndexingData data;
    std::string indexReason;
    const bool indexed = format->readIndexing(path, SourceOptions(), &data, &indexReason);
    if (!indexed) {
      EXPECT_NE(indexReason.find(path), std::string::npos)
          << "refusal without the file: " << indexReason;
    } else {
      ASSERT_EQ(static_cast<int64_t>(data.points.size()), data.grid.pointCount());
      for (const PointIndexing& p : data.points) {
        if (p.status != IndexingStatus::Indexed) continue;
        EXPECT_TRUE(std::isfinite(p.phi1) && std::isfinite(p.Phi) && std::isfinite(p.phi2));
        EXPECT_GE(p.Phi, -1e-3);
        EXPECT_LE(p.Phi, M_PI + 1e-3);
      }
    }

    if (v.must == "open" || v.must == "both") {
      EXPECT_FALSE(opened) << "opened although its '" << v.dataset << "' is broken";
      if (!opened)
        EXPECT_NE(reason.find(what), std::string::npos) << "dataset not named: " << reason;
    }
    if (v.must == "index" || v.must == "both") {
      EXPECT_FALSE(indexed) << "indexing read although its '" << v.dataset << "' is broken";
      if (!indexed)
        EXPECT_NE(indexReason.find(what), std::string::npos)
            << "dataset not named: " << indexReason;
    }
    refusedAsRequired += (v.must == "open" && !opened) || (v.must == "index" && !indexed) ||
                         (v.must == "both" && !opened && !indexed);
  }
  // The manifest's required refusals are there to be checked, not skipped.
  EXPECT_GT(refusedAsRequired, 0);
}

}  // namespace
}  // namespace hrstrain
