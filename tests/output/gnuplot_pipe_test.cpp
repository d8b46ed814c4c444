// GnuplotPipe: its console line, what reaches gnuplot, and a gnuplot that is gone.

#include "output/gnuplot_pipe.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <csignal>
#include <string>

#include "output_test_support.h"

namespace hrstrain {
namespace {

using namespace testing_support;

TEST(GnuplotPipe, PassesEachLineWithOneLineEndAndPrintsOneConsoleLine) {
  TempDir watched;
  FakeGnuplot gnuplot(watched.path());
  ::testing::internal::CaptureStdout();
  {
    GnuplotPipe pipe;
    pipe.sendLine("load 'a b.txt'");
    pipe.sendLine("already ended\n");
  }
  const std::string console = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(console, "Opening gnuplot... succeded.\n");
  ASSERT_EQ(gnuplot.processCount(), 1);
  EXPECT_EQ(gnuplot.logFile("args", 1), "-persist\n");
  EXPECT_EQ(gnuplot.logFile("stdin", 1), "load 'a b.txt'\nalready ended\n\n");
  // The destructor returned only after gnuplot had ended.
  EXPECT_EQ(gnuplot.events(), "start 1\nend 1\n");
}

// What a reader of standard output (the MPI launcher, forwarding each process's output as it
// arrives) can have seen when gnuplot starts: the fake gnuplot copies the captured console as it
// stands at that moment. hrstrain's line is half out before gnuplot starts, so that it stands
// before anything gnuplot prints (always at least "Opening gnuplot... "); hrstrain-mpi's line is
// written whole, after popen, so gnuplot (like any other reader) finds nothing or the whole
// line, never half of it. (Which of the two depends on whether the parent's write or the child's
// start comes first.)
TEST(GnuplotPipe, AnnouncementIsFlushedBeforeStartOrWrittenAsOneWholeLine) {
  const std::string line = "Opening gnuplot... succeded.\n";
  ASSERT_EQ(gnuplotAnnouncement(), GnuplotAnnouncement::FlushBeforeStart);  // the default
  for (GnuplotAnnouncement announcement :
       {GnuplotAnnouncement::FlushBeforeStart, GnuplotAnnouncement::WholeLine}) {
    const bool whole = announcement == GnuplotAnnouncement::WholeLine;
    SCOPED_TRACE(whole ? "whole line" : "flushed before start");
    TempDir watched;
    FakeGnuplot gnuplot(watched.path(),
                        "#!/bin/sh\ncp /dev/fd/1 \"$FAKE_GNUPLOT_LOG/seen\"\ncat > /dev/null\n");
    setGnuplotAnnouncement(announcement);
    ::testing::internal::CaptureStdout();
    { GnuplotPipe pipe; }
    const std::string console = ::testing::internal::GetCapturedStdout();
    setGnuplotAnnouncement(GnuplotAnnouncement::FlushBeforeStart);
    EXPECT_EQ(console, line);
    const std::string seen = readWholeFile(gnuplot.logDirectory() + "/seen");
    if (whole) {
      EXPECT_TRUE(seen.empty() || seen == line) << "gnuplot found '" << seen << "'";
    } else {
      EXPECT_TRUE(seen == "Opening gnuplot... " || seen == line) << "gnuplot found '" << seen << "'";
    }
  }
}

// popen fails when the command interpreter cannot be started. An environment string longer
// than the kernel passes to a new program (128 KiB) makes that start fail for certain. The
// console line says so, and the object ignores what it is given.
TEST(GnuplotPipe, FailedPipeReportsAndIgnoresLines) {
  for (GnuplotAnnouncement announcement :
       {GnuplotAnnouncement::FlushBeforeStart, GnuplotAnnouncement::WholeLine}) {
    TempDir watched;
    FakeGnuplot gnuplot(watched.path());
    setGnuplotAnnouncement(announcement);
    ::testing::internal::CaptureStdout();
    {
      ScopedEnv tooLong("HRSTRAIN_TEST_OVERSIZED", std::string(256 * 1024, 'x'));
      GnuplotPipe pipe;
      pipe.sendLine("load 'never.txt'");
    }
    const std::string console = ::testing::internal::GetCapturedStdout();
    setGnuplotAnnouncement(GnuplotAnnouncement::FlushBeforeStart);

    EXPECT_EQ(console, "Opening gnuplot... failed!\n");
    EXPECT_EQ(gnuplot.processCount(), 0);
  }
}

// A gnuplot that ends without reading its input closes the pipe under the writer: the write
// fails with EPIPE instead of SIGPIPE killing the program, and the signal's setup is left as
// it was (default action, not blocked, nothing pending).
TEST(GnuplotPipe, ReaderThatIsGoneDoesNotKillTheProgram) {
  TempDir watched;
  FakeGnuplot gnuplot(watched.path(), "#!/bin/sh\nexit 0\n");
  EXPECT_EXIT(
      {
        ::testing::internal::CaptureStdout();
        {
          GnuplotPipe pipe;
          // Far more than a pipe holds, so the write meets the closed end for certain.
          pipe.sendLine(std::string(1 << 20, 'x'));
        }
        ::testing::internal::GetCapturedStdout();
        struct sigaction action {};
        sigaction(SIGPIPE, nullptr, &action);
        sigset_t blocked;
        sigset_t pending;
        pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
        sigpending(&pending);
        const bool untouched = action.sa_handler == SIG_DFL && !sigismember(&blocked, SIGPIPE) &&
                               !sigismember(&pending, SIGPIPE);
        std::exit(untouched ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace hrstrain
