#pragma once
// A write pipe to one gnuplot process.

#include <cstdio>
#include <string>

namespace hrstrain {

// How GnuplotPipe's console line "Opening gnuplot... succeded." / "... failed!" is written.
enum class GnuplotAnnouncement {
  // hrstrain: "Opening gnuplot... " is flushed before gnuplot starts, so that it stands before
  // anything the child prints (a shell's "gnuplot: not found", gnuplot's own messages), and the
  // rest follows once popen has returned.
  FlushBeforeStart,
  // hrstrain-mpi: the whole line is written in one call after popen has returned. The MPI
  // launcher merges the output of every process as it arrives; a line written in two pieces can
  // have another process's line land in its middle.
  WholeLine
};

// Process-wide choice for every GnuplotPipe made afterwards (default FlushBeforeStart). Set it
// once at start-up, before any thread makes a GnuplotPipe.
void setGnuplotAnnouncement(GnuplotAnnouncement announcement);
GnuplotAnnouncement gnuplotAnnouncement();

// Starts "gnuplot -persist" through the command interpreter (popen, mode "w") and prints
// "Opening gnuplot... " followed by "succeded." or "failed!" on standard output, as
// gnuplotAnnouncement() says. The command is
// fixed text: nothing from the configuration reaches the interpreter. The object owns its pipe;
// the destructor closes it with pclose and so waits for gnuplot to end. Not copyable; use on one
// thread only.
class GnuplotPipe {
 public:
  GnuplotPipe();
  virtual ~GnuplotPipe();
  GnuplotPipe(const GnuplotPipe&) = delete;
  GnuplotPipe& operator=(const GnuplotPipe&) = delete;

  // Writes text + "\n" to gnuplot's standard input (buffered, not flushed). Does nothing when
  // the pipe could not be opened.
  void sendLine(const std::string& text);

 private:
  FILE* pipeHandle;  // null when opening the pipe failed
};

}  // namespace hrstrain
