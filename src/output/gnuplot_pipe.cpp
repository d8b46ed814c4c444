#include "output/gnuplot_pipe.h"

#include <pthread.h>

#include <csignal>
#include <ctime>
#include <iostream>

namespace hrstrain {
namespace {

// The command is fixed text on purpose: nothing read from the configuration ever reaches the
// command interpreter.
constexpr const char* GNUPLOT_COMMAND = "gnuplot -persist";

// Writing into a pipe whose reader has gone (gnuplot missing, so the interpreter exited at
// once, or gnuplot ended without reading) raises SIGPIPE, whose default action would kill the
// whole program after hours of scanning. While one of these guards lives, SIGPIPE is blocked
// for the calling thread only; a SIGPIPE that the guarded write raised is taken off the pending
// set before the old mask comes back, so the write simply fails with EPIPE, which is ignored.
// Blocking (rather than ignoring the signal for the process) leaves the process-wide
// disposition alone, and the guard is never active across popen, so gnuplot does not inherit
// the blocked mask.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&sigpipeOnly);
    sigaddset(&sigpipeOnly, SIGPIPE);
    sigset_t pendingBefore;
    sigemptyset(&pendingBefore);
    sigpending(&pendingBefore);
    alreadyPending = sigismember(&pendingBefore, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &sigpipeOnly, &previousMask);
  }
  ~SigpipeGuard() {
    if (!alreadyPending) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec noWait{0, 0};
        sigtimedwait(&sigpipeOnly, nullptr, &noWait);
      }
    }
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t sigpipeOnly;
  sigset_t previousMask;
  bool alreadyPending = false;
};

}  // namespace

GnuplotPipe::GnuplotPipe() : pipeHandle(nullptr) {
  std::cout << "Opening gnuplot... ";
  // Out now, so that it stands before anything the child process prints (a shell's
  // "gnuplot: not found", gnuplot's own messages).
  std::cout.flush();
  pipeHandle = popen(GNUPLOT_COMMAND, "w");
  if (pipeHandle == nullptr)
    std::cout << "failed!" << std::endl;
  else
    // Spelt "succeded" on purpose: this console line has always read so, and the scripts and
    // logs of users who run hrstrain match on it.
    std::cout << "succeded." << std::endl;
}

GnuplotPipe::~GnuplotPipe() {
  if (pipeHandle == nullptr) return;
  // pclose flushes the buffered line, which is where a vanished reader shows up.
  SigpipeGuard guard;
  pclose(pipeHandle);
}

void GnuplotPipe::sendLine(const std::string& text) {
  if (pipeHandle == nullptr) return;
  // A line longer than the stream buffer is written during fputs already.
  SigpipeGuard guard;
  std::fputs(text.c_str(), pipeHandle);
  std::fputc('\n', pipeHandle);
}

}  // namespace hrstrain
