// Progress on standard error.
#include "scan/progress.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace scan {

namespace {

// Rounds to the nearest second and shows hours only from 3600 s on: 75 gives 1:15, 3599.6 gives
// 1:00:00, and zero or less gives 0:00.
std::string clockTime(double seconds) {
  const long s = seconds > 0 ? static_cast<long>(seconds + 0.5) : 0;
  char buf[32];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  }
  return buf;
}

}  // namespace

Progress::Progress(std::size_t total, bool enabled)
    : m_total(total), m_enabled(enabled), m_terminal(isatty(STDERR_FILENO) == 1) {
  // Starting m_last here makes the first update wait a full interval too.
  m_start = m_last = Clock::now();
}

void Progress::update(std::size_t done) {
  if (!m_enabled) return;
  const auto now = Clock::now();
  const auto every = m_terminal ? std::chrono::milliseconds(200) : std::chrono::milliseconds(5000);
  // A skipped count is not kept; the next draw carries a newer one, and finish draws without this
  // limit.
  if (now - m_last < every) return;
  m_last = now;
  draw(done, false);
}

void Progress::finish(std::size_t done) {
  if (!m_enabled) return;
  draw(done, true);
}

void Progress::draw(std::size_t done, bool last) {
  const double elapsed = std::chrono::duration<double>(Clock::now() - m_start).count();
  const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
  // Uses the average rate since construction: 30 of 120 done in 10 s leaves 90 at 3 per second, so
  // 30 s. The subtraction is unsigned, so done must not exceed m_total.
  const double left = rate > 0 ? static_cast<double>(m_total - done) / rate : 0;
  char stats[160];
  std::snprintf(stats, sizeof stats, "%zu/%zu jobs, %.1f jobs/s, %s %s", done, m_total, rate,
                last ? clockTime(elapsed).c_str() : clockTime(left).c_str(),
                last ? "elapsed" : "left");
  if (m_terminal) {
    constexpr int kWidth = 30;
    const int filled =
        m_total > 0 ? static_cast<int>(kWidth * static_cast<double>(done) / m_total) : kWidth;
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(kWidth, '.');
    // The carriage return redraws in place, and the escape erases what a longer previous line left
    // behind.
    std::fprintf(stderr, "\r[%s] %s\033[K%s", bar.c_str(), stats, last ? "\n" : "");
  } else {
    std::fprintf(stderr, "scan: %s\n", stats);
  }
  std::fflush(stderr);
}

}  // namespace scan
