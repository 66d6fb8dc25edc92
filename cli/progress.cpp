/*
 * Draws a status line over itself on standard error from the byte totals passed to update(), with
 * the rate averaged since construction.
 */
#include "progress.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

namespace detect {

Progress::Progress(bool on, std::uint64_t total_bytes) : on_(on), total_(total_bytes) {
  // With last_ equal to start_, a run shorter than 200 ms draws nothing unless `final` is passed.
  start_ = last_ = Clock::now();
}

Progress::~Progress() {
  if (shown_) std::fputs("\r\033[K", stderr);
}

void Progress::update(std::uint64_t bytes, bool final) {
  if (!on_) return;
  auto now = Clock::now();
  if (!final && now - last_ < std::chrono::milliseconds(200)) return;
  last_ = now;
  double secs = std::chrono::duration<double>(now - start_).count();
  double rate = secs > 0 ? static_cast<double>(bytes) / secs : 0.0;
  char line[160];
  if (total_) {
    // The cap keeps the bar within its 30 cells if more bytes arrive than total_; at half, fill is
    // 15.
    double f = std::min(1.0, static_cast<double>(bytes) / static_cast<double>(total_));
    int fill = static_cast<int>(f * 30);
    std::string bar(fill, '#');
    bar.resize(30, '.');
    std::snprintf(line, sizeof line, "\r[%s] %5.1f%%  %.2f GiB  %.2f GB/s", bar.c_str(), 100 * f,
                  static_cast<double>(bytes) / (1u << 30), rate / 1e9);
  } else {
    std::snprintf(line, sizeof line, "\r%.2f GiB  %.2f GB/s", static_cast<double>(bytes) / (1u << 30),
                  rate / 1e9);
  }
  std::fputs(line, stderr);
  shown_ = true;
}

}  // namespace detect
