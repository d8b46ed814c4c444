#pragma once
// The readers of text and raw files take a path: each fuzz input is written to a file of this
// process's own (the name carries the process id, so that parallel fuzzing jobs do not meet)
// before the reader is called on it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace hrstrain {
namespace fuzz {

// A directory of this process's own under the system's temporary directory, made once.
inline const std::string& scratchDirectory() {
  static const std::string directory = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/hrstrain-fuzz-XXXXXX";
    if (!::mkdtemp(&pattern[0])) std::abort();
    return pattern;
  }();
  return directory;
}

// Writes size bytes of data to scratchDirectory()/name and returns the path.
inline std::string writeInput(const std::string& name, const uint8_t* data, size_t size) {
  const std::string path = scratchDirectory() + "/" + name;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
  return path;
}

// A refusal must say why and name the file it refuses (or its companion file).
inline void checkRefusal(const std::string& reason, const std::string& path) {
  if (reason.empty()) std::abort();
  if (reason.find(scratchDirectory()) == std::string::npos) std::abort();
  (void)path;
}

}  // namespace fuzz
}  // namespace hrstrain
