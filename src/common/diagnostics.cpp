#include "common/diagnostics.h"

#include <cstdio>

namespace hrstrain {

const char* severityName(Severity severity) {
  switch (severity) {
    case Severity::Note:
      return "note";
    case Severity::Warning:
      return "warning";
    case Severity::Error:
      return "error";
  }
  return "error";
}

// stdio's stream lock held across the parts makes the line one unit among threads.
void ConsoleDiagnostics::report(const Diagnostic& diagnostic) noexcept {
  flockfile(stderr);
  std::fwrite(program_.data(), 1, program_.size(), stderr);
  std::fwrite(": ", 1, 2, stderr);
  if (diagnostic.severity == Severity::Warning) std::fwrite("warning: ", 1, 9, stderr);
  std::fwrite(diagnostic.text.data(), 1, diagnostic.text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  funlockfile(stderr);
}

void CollectedDiagnostics::report(const Diagnostic& diagnostic) noexcept {
  try {
    Message m;
    m.severity = diagnostic.severity;
    m.text = std::string(diagnostic.text);
    m.file = std::string(diagnostic.file);
    m.key = std::string(diagnostic.key);
    m.row = diagnostic.row;
    m.column = diagnostic.column;
    const std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(std::move(m));
  } catch (...) {
    // Out of memory: the message is lost, the run is not.
  }
}

std::vector<CollectedDiagnostics::Message> CollectedDiagnostics::messages() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

}  // namespace hrstrain
