// The progress display's text (a pure function of counts and times) and its last line.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "common/progress.h"

namespace hrstrain {
namespace {

TEST(Progress, Durations) {
  const struct {
    double seconds;
    const char* text;
  } cases[] = {{0, "0 s"},         {44.6, "45 s"},       {59.4, "59 s"},
               {59.6, "1 min"},    {125, "2 min"},       {3569, "59 min"},
               {3600, "1 h 00 min"}, {3 * 3600 + 5 * 60, "3 h 05 min"}, {-1, "?"},
               {1.0 / 0.0, "?"}};
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.seconds), c.text) << c.seconds;
}

TEST(Progress, PlainLines) {
  // 1200 points in 1200 / 310 s: 310 points/s; 38800 left take 125 s.
  EXPECT_EQ(formatProgressLine("hrstrain-map", 1200, 40000, 1200.0 / 310.0),
            "hrstrain-map: 1200/40000 points, 310 points/s, 2 min left\n");
  EXPECT_EQ(formatProgressLine("hrstrain-map", 0, 40000, 3.0),
            "hrstrain-map: 0/40000 points, - points/s, ? left\n");
  EXPECT_EQ(formatProgressLine("hrstrain-map", 3, 10, 4.0),
            "hrstrain-map: 3/10 points, 0.75 points/s, 9 s left\n");
  EXPECT_EQ(formatProgressLine("hrstrain-map", 12, 12, 2.5),
            "hrstrain-map: 12/12 points, 4.8 points/s, done in 2 s\n");
}

TEST(Progress, Bar) {
  EXPECT_EQ(formatProgressBar("hrstrain-map", 1000, 4000, 10.0, 20),
            "hrstrain-map [#####...............]  25%  1000/4000 points  100 points/s  30 s left");
  EXPECT_EQ(formatProgressBar("m", 0, 7, 0.0, 4), "m [....]   0%  0/7 points  - points/s  ? left");
  EXPECT_EQ(formatProgressBar("m", 7, 7, 70.0, 4),
            "m [####] 100%  7/7 points  0.10 points/s  done in 1 min");
  EXPECT_EQ(formatProgressBar("m", 0, 0, 0.0, 4),
            "m [####] 100%  0/0 points  - points/s  done in 0 s");
}

// Not a terminal: the display ends with the final plain line whatever the timing.
TEST(Progress, DisplayWritesTheFinalLineToANonTerminal) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  {
    ProgressDisplay display("hrstrain-map", 5, file, 3600.0);
    EXPECT_FALSE(display.terminal());
    display.start();
    for (int i = 0; i < 5; ++i) display.counter().fetch_add(1, std::memory_order_relaxed);
    display.finish();
    display.finish();  // idempotent
  }
  std::rewind(file);
  char buffer[256] = {};
  const size_t n = std::fread(buffer, 1, sizeof buffer - 1, file);
  std::fclose(file);
  const std::string text(buffer, n);
  EXPECT_EQ(text.rfind("hrstrain-map: 5/5 points, ", 0), 0u) << text;
  EXPECT_NE(text.find("done in"), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;  // one line only
}

}  // namespace
}  // namespace hrstrain
