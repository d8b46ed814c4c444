// Peak memory of reading a container's indexing (not a test: run it; bench/container-memory
// drives it). One read per process, since the peak resident size only grows:
//
//   indexing_memory reader PATH       the registered format's readIndexing, as the programs call it
//   indexing_memory whole-arrays PATH an h5ebsd file's five per-point arrays each read whole as
//                                     doubles (Hdf5File::readDoubles) and then copied into the
//                                     points: the route the readers took before they read slices
//                                     straight into the points
//
// Prints the growth of the peak resident size over the read (getrusage ru_maxrss, MB), the
// size of the points the read leaves (points x sizeof(PointIndexing)) and the file's size.

#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "io/format_registry.h"
#include "io/hdf5/hdf5_file.h"

namespace {

double peakMb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024.0;  // kB on Linux
}

bool wholeArrays(const std::string& path, hrstrain::IndexingData* data, std::string* reason) {
  auto file = hrstrain::Hdf5File::open(path, reason);
  if (!file) return false;
  const std::string header = "Scan 1/EBSD/Header/";
  const std::string d = "Scan 1/EBSD/CrystalMap/crystal_map/data/";
  int64_t rows = 0, columns = 0;
  if (!file->readInt(header + "n_rows", &rows, reason) ||
      !file->readInt(header + "n_columns", &columns, reason))
    return false;
  const int64_t n = rows * columns;
  std::vector<double> a[5];
  const char* names[5] = {"phi1", "Phi", "phi2", "phase_id", "is_in_data"};
  for (int i = 0; i < 5; ++i)
    if (!file->readDoubles(d + names[i], &a[i], nullptr, n, reason)) return false;
  data->points.assign(static_cast<size_t>(n), hrstrain::PointIndexing());
  for (size_t i = 0; i < data->points.size(); ++i) {
    hrstrain::PointIndexing& p = data->points[i];
    p.phi1 = a[0][i], p.Phi = a[1][i], p.phi2 = a[2][i];
    p.phase = static_cast<int>(a[3][i]);
    p.status = a[4][i] != 0 ? hrstrain::IndexingStatus::Indexed
                            : hrstrain::IndexingStatus::NotIndexed;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "reader") != 0 && std::strcmp(argv[1], "whole-arrays"))) {
    std::fprintf(stderr, "usage: indexing_memory reader|whole-arrays CONTAINER\n");
    return 1;
  }
  const std::string path = argv[2];
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    std::fprintf(stderr, "indexing_memory: cannot open '%s'\n", path.c_str());
    return 1;
  }
  const double before = peakMb();
  hrstrain::IndexingData data;
  std::string reason;
  bool ok;
  if (std::strcmp(argv[1], "reader") == 0) {
    const hrstrain::PatternFormat* format = hrstrain::findPatternFormat(path, "", &reason);
    ok = format && format->readIndexing &&
         format->readIndexing(path, hrstrain::SourceOptions(), &data, &reason);
  } else {
    ok = wholeArrays(path, &data, &reason);
  }
  if (!ok) {
    std::fprintf(stderr, "indexing_memory: %s\n", reason.c_str());
    return 1;
  }
  const double fileMb = st.st_size / 1048576.0;
  const double pointsMb = data.points.size() * sizeof(hrstrain::PointIndexing) / 1048576.0;
  const double growth = peakMb() - before;
  std::printf("%-13s file %8.1f MB  peak growth %8.1f MB (%5.2f x file)  points %8.1f MB "
              "(%5.2f x file)  beyond the points %7.1f MB (%5.2f x file)\n",
              argv[1], fileMb, growth, growth / fileMb, pointsMb, pointsMb / fileMb,
              growth - pointsMb, (growth - pointsMb) / fileMb);
  return 0;
}
