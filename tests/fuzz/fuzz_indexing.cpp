// libFuzzer target for the indexing-file readers (.ang, .ctf; which one is HRSTRAIN_FUZZ_CTF at
// compile time): any bytes must be read or refused by name without a crash, an out-of-bounds
// access, undefined behaviour (float-to-int and float-to-float casts of file values among it)
// or an allocation beyond what the bytes can describe.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_file.h"
#include "io/ang_reader.h"
#include "io/ctf_reader.h"
#include "io/text_fields.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hrstrain;
#ifdef HRSTRAIN_FUZZ_CTF
  const std::string path = fuzz::writeInput("input.ctf", data, size);
#else
  const std::string path = fuzz::writeInput("input.ang", data, size);
#endif
  IndexingData indexing;
  std::string reason, warnings;
#ifdef HRSTRAIN_FUZZ_CTF
  const bool read = readCtfFile(path, &indexing, &reason, &warnings);
#else
  const bool read = readAngFile(path, &indexing, &reason, &warnings);
#endif
  if (!read) {
    fuzz::checkRefusal(reason, path);
    return 0;
  }
  // One entry per grid point, and no more points than the bytes can hold (one field a row at
  // the least) plus the allowance for a file cut short.
  const int64_t points = indexing.grid.pointCount();
  if (indexing.grid.rows < 1 || indexing.grid.columns < 1) std::abort();
  if (static_cast<int64_t>(indexing.points.size()) != points) std::abort();
  if (points > io_text::mostPointsIn(static_cast<int64_t>(size), 1)) std::abort();
  for (const PointIndexing& p : indexing.points)
    if (p.status == IndexingStatus::Indexed && indexing.phase(p.phase) == nullptr) std::abort();
  return 0;
}
