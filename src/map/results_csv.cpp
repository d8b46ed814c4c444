#include <cmath>
#include <cstdio>
#include <filesystem>

#include "map/map_run.h"
#include "results/map_table.h"

namespace hrstrain {

bool writeResultsCsv(const ScanResults& results, const std::string& path, std::string* message) {
  const std::string temporary = path + ".partial";
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (!file) {
    *message = "cannot write '" + path + "'";
    return false;
  }
  const auto& maps = mapTable();
  const size_t columns = std::min<size_t>(10, maps.size());
  std::fputs("row,col", file);
  for (size_t m = 0; m < columns; ++m) std::fprintf(file, ",%s", maps[m].key);
  std::fputs("\n", file);
  const ScanGrid& grid = results.grid();
  for (int64_t i = 0; i < results.size(); ++i) {
    const int64_t point = results.firstPoint() + i;
    std::fprintf(file, "%d,%d", grid.rowOf(point), grid.columnOf(point));
    for (size_t m = 0; m < columns; ++m) {
      const double v = maps[m].value(results, i);
      if (std::isnan(v))
        std::fputs(",nan", file);
      else
        std::fprintf(file, ",%.9g", v);
    }
    std::fputs("\n", file);
  }
  const bool ok = std::ferror(file) == 0;
  if (std::fclose(file) != 0 || !ok) {
    std::remove(temporary.c_str());
    *message = "cannot write '" + path + "'";
    return false;
  }
  std::error_code ec;
  std::filesystem::rename(temporary, path, ec);
  if (ec) {
    std::remove(temporary.c_str());
    *message = "cannot write '" + path + "': " + ec.message();
    return false;
  }
  return true;
}

}  // namespace hrstrain
