/*
 * Turns a count of finished points and the elapsed time into progress text, and repaints that text
 * from a background thread while a scan runs. Scan threads touch just the atomic counter; the
 * display thread sleeps on a condition variable, wakes after each interval and prints. finish()
 * stops and joins that thread before it prints the closing state itself, so two threads never
 * write progress at once.
 */
#include "common/progress.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <unistd.h>

namespace hrstrain {

std::string formatDuration(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return "?";
  char buffer[48];
  // The limit is 59.5 because %.0f would round 59.7 up to "60 s"; the minutes branch gives "1 min"
  // for it.
  if (seconds < 59.5) {
    std::snprintf(buffer, sizeof buffer, "%.0f s", seconds);
  } else {
    // Rounding comes before the split into hours, so 3599 s becomes 60 minutes and reads "1 h 00
    // min".
    const long minutes = std::lround(seconds / 60.0);
    if (minutes < 60)
      std::snprintf(buffer, sizeof buffer, "%ld min", minutes);
    else
      std::snprintf(buffer, sizeof buffer, "%ld h %02ld min", minutes / 60, minutes % 60);
  }
  return buffer;
}

std::string formatRate(double rate) {
  char buffer[48];
  if (!std::isfinite(rate) || rate <= 0) return "-";
  if (rate < 1)
    std::snprintf(buffer, sizeof buffer, "%.2f", rate);
  else if (rate < 10)
    std::snprintf(buffer, sizeof buffer, "%.1f", rate);
  else
    std::snprintf(buffer, sizeof buffer, "%.0f", rate);
  return buffer;
}

namespace {
// A result of 0 means no rate yet: formatRate prints it as "-", and timeLeft turns it into -1,
// which formatDuration prints as "?".
double rateOf(int64_t done, double elapsed) {
  return done > 0 && elapsed > 0 ? static_cast<double>(done) / elapsed : 0.0;
}
double timeLeft(int64_t done, int64_t total, double elapsed) {
  const double rate = rateOf(done, elapsed);
  return rate > 0 ? static_cast<double>(total - done) / rate : -1.0;
}
}  // namespace

std::string formatProgressBar(const std::string& program, int64_t done, int64_t total,
                              double elapsed, int barWidth) {
  const double fraction =
      total > 0 ? std::min(1.0, std::max(0.0, static_cast<double>(done) / total)) : 1.0;
  // The cast cuts down, so an almost finished scan does not show a full bar: 3999 of 4000 gives
  // 0.99975, hence 23 of 24 cells and 99%.
  const int filled = static_cast<int>(fraction * barWidth);
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(barWidth - filled), '.');
  char percent[16];
  std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100));
  return program + " [" + bar + "] " + percent + "  " + std::to_string(done) + "/" +
         std::to_string(total) + " points  " + formatRate(rateOf(done, elapsed)) +
         " points/s  " + (done >= total ? "done in " + formatDuration(elapsed)
                                        : formatDuration(timeLeft(done, total, elapsed)) + " left");
}

std::string formatProgressLine(const std::string& program, int64_t done, int64_t total,
                               double elapsed) {
  return program + ": " + std::to_string(done) + "/" + std::to_string(total) + " points, " +
         formatRate(rateOf(done, elapsed)) + " points/s, " +
         (done >= total ? "done in " + formatDuration(elapsed)
                        : formatDuration(timeLeft(done, total, elapsed)) + " left") +
         "\n";
}

ProgressDisplay::ProgressDisplay(std::string program, int64_t total, std::FILE* stream,
                                 double lineInterval)
    : program_(std::move(program)),
      total_(total),
      stream_(stream),
      terminal_(stream && isatty(fileno(stream))),
      lineInterval_(lineInterval),
      started_(std::chrono::steady_clock::now()) {}

ProgressDisplay::~ProgressDisplay() { finish(); }

double ProgressDisplay::elapsed() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
}

void ProgressDisplay::start() {
  // Set before the thread exists, because draw() reads it without a lock.
  started_ = std::chrono::steady_clock::now();
  thread_ = std::thread([this] { loop(); });
}

void ProgressDisplay::loop() {
  const auto interval = std::chrono::duration<double>(terminal_ ? 0.25 : lineInterval_);
  // The mutex is released during the wait and held during draw(). A timeout draws; stopping_ ends
  // the loop without drawing.
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wake_.wait_for(lock, interval, [this] { return stopping_; })) draw(false);
}

void ProgressDisplay::draw(bool last) {
  if (!stream_) return;
  const int64_t done = done_.load(std::memory_order_relaxed);
  if (terminal_) {
    // The erase sequence after the bar removes leftovers of a longer previous text.
    const std::string text = "\r" + formatProgressBar(program_, done, total_, elapsed()) +
                             "\x1b[K" + (last ? "\n" : "");
    std::fputs(text.c_str(), stream_);
  } else {
    if (!last && done == 0) return;
    std::fputs(formatProgressLine(program_, done, total_, elapsed()).c_str(), stream_);
  }
  std::fflush(stream_);
}

void ProgressDisplay::finish() {
  if (finished_) return;
  finished_ = true;
  if (thread_.joinable()) {
    {
      // Setting the flag under the mutex prevents a lost wake-up between the loop's test of
      // stopping_ and its sleep.
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    draw(true);
  }
}

}  // namespace hrstrain
