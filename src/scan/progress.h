// Progress of a scan on standard error: on a terminal a bar redrawn in place with the jobs done,
// jobs per second and time left; otherwise one plain line every few seconds.
#pragma once

#include <chrono>
#include <cstddef>

namespace scan {

class Progress {
 public:
  /// total: the jobs this run will do; enabled false for silence.
  Progress(std::size_t total, bool enabled);
  /// Tells that `done` of the total are finished.
  void update(std::size_t done);
  /// Draws the last state and ends the line.
  void finish(std::size_t done);

 private:
  void draw(std::size_t done, bool last);

  using Clock = std::chrono::steady_clock;
  std::size_t m_total;
  bool m_enabled;
  bool m_terminal;
  Clock::time_point m_start;
  Clock::time_point m_last;
};

}  // namespace scan
