// The output recorder: called back by the integration methods at "init" and at every output
// point, it copies what the latest right-hand-side evaluation left in the context into the next
// row of the result tables.
#pragma once

#include <Eigen/Dense>
#include <string_view>

#include "context/simulation_context.h"

namespace driver {

/// A recorder on its own values (the last row written, the first-init marker, the most rows
/// the result tables may hold), writing into the tables of the current context.
struct Recorder : context::RecorderState {
  /// Handles one call of the output protocol. Returns 0 (go on), or 1 (stop) once the row just
  /// written is the last the tables may hold: a run whose steps outnumber its estimate without
  /// bound then ends with a report instead of exhausting the memory. It also returns 1 when the
  /// context's cancel flag is set.
  int operator()(double t, std::string_view flag) { return record(*this, t, flag); }

  static int record(context::RecorderState& state, double t, std::string_view flag);
};

/// Returns the recorder values of the current run, which live as long as its context.
context::RecorderState& processRecorder();

/// The output function of the integration methods: the current run's recorder.
int WriteData(double t, const Eigen::VectorXd& y, std::string_view flag);

}  // namespace driver
