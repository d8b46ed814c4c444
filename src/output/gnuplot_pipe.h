#pragma once
// A write pipe to one gnuplot process.

#include <cstdio>
#include <string>

namespace hrstrain {

// Starts "gnuplot -persist" through the command interpreter (popen, mode "w") and prints
// "Opening gnuplot... " followed by "succeded." or "failed!" on standard output. The command is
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
