#pragma once
// Messages as data. The library never prints its findings (a pattern that cannot be read, a map
// script that cannot be written, a run's closing counts): it hands each to a DiagnosticSink as a
// Diagnostic, and the program decides how to show it. ConsoleDiagnostics is the programs' sink
// (one line on standard error, "<program>: ..."); CollectedDiagnostics keeps them, for tests and
// for callers that show messages their own way.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace hrstrain {

enum class Severity {
  Note,     // a count or a fact about the run that needs no action
  Warning,  // the run goes on, but a result may not be what was meant
  Error     // a point, a file or the whole run could not be done as asked
};
const char* severityName(Severity severity);  // "note", "warning", "error"

// One message. text is the whole sentence as the user reads it after the program's name (no
// program name, no "warning: ", no line end); the other fields say, for a program or a test that
// reads messages as data, what the message is about. The views refer to the reporter's storage
// and are valid only during DiagnosticSink::report.
struct Diagnostic {
  Severity severity = Severity::Error;
  std::string_view text;
  std::string_view file;  // the file at fault (path as the run names it), or empty
  int64_t row = -1;       // the scan point at fault: grid row and column (0-based), or -1
  int64_t column = -1;
  std::string_view key;   // the project key at fault ("section.name"), or empty
};

// Receives the messages of a run. report may be called by several scan threads at once and
// must not throw; it must not allocate either when called from the per-point path (the scan
// loop reports only failures, whose text it has already built).
class DiagnosticSink {
 public:
  virtual ~DiagnosticSink() = default;
  virtual void report(const Diagnostic& diagnostic) noexcept = 0;
};

// Reports to sink when there is one (a null sink drops the message).
inline void report(DiagnosticSink* sink, const Diagnostic& diagnostic) noexcept {
  if (sink != nullptr) sink->report(diagnostic);
}
inline void report(DiagnosticSink* sink, Severity severity, std::string_view text) noexcept {
  Diagnostic d;
  d.severity = severity;
  d.text = text;
  report(sink, d);
}

// A program's sink: each message as one line on standard error, written as a unit (lines of
// different threads never mix) and flushed: "<program>: <text>\n", with "warning: " after the
// program's name for a warning. Allocates nothing.
class ConsoleDiagnostics : public DiagnosticSink {
 public:
  explicit ConsoleDiagnostics(std::string program) : program_(std::move(program)) {}
  void report(const Diagnostic& diagnostic) noexcept override;
  const std::string& program() const { return program_; }

 private:
  std::string program_;
};

// Keeps a copy of every message, in the order reported (thread-safe).
class CollectedDiagnostics : public DiagnosticSink {
 public:
  struct Message {
    Severity severity = Severity::Error;
    std::string text, file, key;
    int64_t row = -1, column = -1;
  };
  void report(const Diagnostic& diagnostic) noexcept override;
  std::vector<Message> messages() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Message> messages_;
};

}  // namespace hrstrain
