#include "common/console.h"

#include <atomic>
#include <cstdio>

namespace hrstrain {

std::string formatNumber(double value) {
  char buffer[64];
  const int n = std::snprintf(buffer, sizeof buffer, "%g", value);
  return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

namespace {
std::atomic<bool> consoleEnabled{true};
}

void setConsoleOutput(bool enabled) { consoleEnabled.store(enabled, std::memory_order_relaxed); }

// stdio locks the stream for the duration of one fwrite, so a whole line goes out as a unit.
void writeConsole(const std::string& text) {
  if (consoleEnabled.load(std::memory_order_relaxed))
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void writeConsole(const char* text, std::size_t size) {
  if (consoleEnabled.load(std::memory_order_relaxed)) std::fwrite(text, 1, size, stdout);
}

void writeError(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace hrstrain
