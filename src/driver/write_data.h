// The output recorder: called back by the integration methods at "init" and at every output
// point, it copies what the latest right-hand-side evaluation left in the context into the next
// row of the result tables.
#pragma once

#include <Eigen/Dense>
#include <string_view>

namespace driver {

/// The recorder's persistent values: the last row written (from 1) and the first-init marker.
struct Recorder {
  long NextRow = 0;
  bool i = false;

  /// Handles one call of the output protocol; always returns 0 (go on).
  int operator()(double t, std::string_view flag);
};

/// The recorder of this process, whose values live as long as the process and are never reset.
int WriteData(double t, const Eigen::VectorXd& y, std::string_view flag);

}  // namespace driver
