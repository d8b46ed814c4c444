#pragma once
// Progress of a long scan on standard error: a bar redrawn in place on a terminal, a plain line
// every few seconds otherwise (log files, batch systems).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace hrstrain {

// A duration for people: "45 s", "12 min", "3 h 05 min" (rounded to whole seconds below a
// minute, else to whole minutes); "?" for a negative or non-finite value.
std::string formatDuration(double seconds);

// Points per second with the digits that matter: "0.42", "3.1", "310".
std::string formatRate(double pointsPerSecond);

// The terminal form, to be written after a carriage return:
// "hrstrain-map [#######.................]  30%  1200/4000 points  310 points/s  2 min left".
// Rate and time left come from done / elapsedSeconds; before the first point (or at elapsed 0)
// they read "- points/s" and "? left". barWidth cells of '#' and '.'.
std::string formatProgressBar(const std::string& program, int64_t done, int64_t total,
                              double elapsedSeconds, int barWidth = 24);

// The plain form, one line with its line end:
// "hrstrain-map: 1200/40000 points, 310 points/s, 2 min left\n"; at the end (done == total)
// "hrstrain-map: 40000/40000 points, 310 points/s, done in 2 min\n".
std::string formatProgressLine(const std::string& program, int64_t done, int64_t total,
                               double elapsedSeconds);

// Shows the progress of a scan whose threads count finished points in counter(). The scan
// threads only do counter().fetch_add(1, std::memory_order_relaxed): no lock, no allocation.
// A display thread of its own reads the counter and writes to the stream: every 0.25 s on a
// terminal (isatty), every `lineInterval` seconds otherwise.
class ProgressDisplay {
 public:
  ProgressDisplay(std::string program, int64_t total, std::FILE* stream = stderr,
                  double lineIntervalSeconds = 5.0);
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;
  ~ProgressDisplay();  // finish()

  std::atomic<int64_t>& counter() { return done_; }
  bool terminal() const { return terminal_; }

  void start();
  // Stops the display thread and writes the final state (ending the bar's line). Idempotent.
  void finish();

 private:
  void loop();
  void draw(bool last);
  double elapsed() const;

  std::string program_;
  int64_t total_;
  std::FILE* stream_;
  bool terminal_;
  double lineInterval_;
  std::atomic<int64_t> done_{0};
  std::chrono::steady_clock::time_point started_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace hrstrain
