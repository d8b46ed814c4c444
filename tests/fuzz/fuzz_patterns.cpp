// libFuzzer target for the raw pattern files (EDAX UP1/UP2, NORDIF Pattern.dat with its
// Setting.txt; which one is HRSTRAIN_FUZZ_NORDIF at compile time): any bytes must open or be
// refused by name without a crash, undefined behaviour or an allocation beyond the bytes, and
// an opened file's patterns must read (or be refused) at the grid's corners.
//
// UP: the first byte picks .up1 or .up2 (odd: .up2), the rest is the file. NORDIF: the input up
// to the first byte 0 is Setting.txt, the rest Pattern.dat.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <opencv2/core.hpp>

#include "fuzz_file.h"
#include "io/format_registry.h"
#include "io/nordif_source.h"
#include "io/up_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hrstrain;
  if (size == 0) return 0;
  SourceOptions options;
  std::string reason, warnings, path;
  std::unique_ptr<PatternSource> source;
#ifdef HRSTRAIN_FUZZ_NORDIF
  const uint8_t* zero = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  const size_t settings = zero ? static_cast<size_t>(zero - data) : size;
  fuzz::writeInput("Setting.txt", data, settings);
  const size_t rest = settings < size ? settings + 1 : size;
  path = fuzz::writeInput("Pattern.dat", data + rest, size - rest);
  source = openNordifFile(path, options, &reason, &warnings);
#else
  // A grid for version 1 files from the second byte: 1 to 16 rows x 1 to 16 columns.
  if (size > 1) {
    options.gridHint.rows = 1 + (data[1] & 15);
    options.gridHint.columns = 1 + (data[1] >> 4);
  }
  path = fuzz::writeInput((data[0] & 1) ? "input.up2" : "input.up1", data + 1, size - 1);
  source = openUpFile(path, options, &reason, &warnings);
#endif
  if (!source) {
    fuzz::checkRefusal(reason, path);
    return 0;
  }
  const ScanGrid grid = source->grid();
  if (grid.rows < 1 || grid.columns < 1) std::abort();
  if (source->patternWidth() < 1 || source->patternHeight() < 1) std::abort();
  cv::Mat raw;
  for (const auto& [row, column] : {std::pair<int, int>{0, 0}, {grid.rows - 1, grid.columns - 1}}) {
    std::string why;
    if (source->readPattern(row, column, raw, &why)) {
      if (raw.cols != source->patternWidth() || raw.rows != source->patternHeight()) std::abort();
    } else if (why.empty()) {
      std::abort();
    }
  }
  return 0;
}
