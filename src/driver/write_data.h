// The output recorder: called back by the integration methods at "init" and at every output
// point, it copies what the latest right-hand-side evaluation left in the context into the next
// row of the result tables.
#pragma once

#include <Eigen/Dense>
#include <limits>
#include <string_view>

namespace driver {

/// The recorder's persistent values: the last row written (from 1) and the first-init marker,
/// and the most rows the result tables may hold.
struct Recorder {
  long NextRow = 0;
  bool i = false;
  long maxRows = std::numeric_limits<long>::max();

  /// Handles one call of the output protocol. Returns 0 (go on), or 1 (stop) once the row just
  /// written is the last the tables may hold: a run whose steps outnumber its estimate without
  /// bound then ends with a report instead of exhausting the memory.
  int operator()(double t, std::string_view flag);

  /// Tells whether the tables are full.
  bool full() const { return NextRow >= maxRows; }
};

/// Returns the recorder of this process, whose values live as long as the process.
Recorder& processRecorder();

/// The output function of the integration methods: the process's recorder.
int WriteData(double t, const Eigen::VectorXd& y, std::string_view flag);

}  // namespace driver
