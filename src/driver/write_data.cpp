// The output recorder.
#include "driver/write_data.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "context/convert.h"
#include "context/simulation_context.h"
#include "model/equations.h"

namespace driver {

namespace {

// Writes row `row` (from 0) of every table the run records, from the latest evaluation.
void recordRow(std::size_t row, double t) {
  auto& c = context::ctx();
  // P is needed only for the perturbed parameters' row (and is then in force already).
  if (c.PETURBED_PARAMS.empty()) {
    model::refreshRecordedOutputs();
  } else {
    model::refreshOutputs();
  }
  c.RESULTS.setRow(row, c.OUTPUT);
  const double time[1] = {t};
  c.TIME_POINTS.setRow(row, time);
  if (c.HAS_LD > 0) c.LD_CYCLE.setRow(row, c.LD_VAL);
  if (c.HAS_TEMP > 0) {
    if (!c.TEMP_VAL) throw std::runtime_error("No temperature was evaluated before recording.");
    const double temp[1] = {*c.TEMP_VAL};
    c.TEMP_CYCLE.setRow(row, temp);
  }
  if (!c.PETURBED_PARAMS.empty()) {
    thread_local std::vector<double> values;  // reused: one row of perturbed parameters
    values.resize(c.PETURBED_PARAMS.size());
    for (std::size_t j = 0; j < values.size(); ++j) {
      const auto k = context::clampedCast<std::size_t>(c.PETURBED_PARAMS[j]);
      if (k < 1 || k > c.P.size()) {
        throw std::runtime_error("Perturbed parameter " + std::to_string(k) +
                                 " lies outside the parameter vector of " +
                                 std::to_string(c.P.size()) + " entries.");
      }
      values[j] = c.P[k - 1];
    }
    c.PARAMETERS.setRow(row, values);
  }
}

}  // namespace

int Recorder::record(context::RecorderState& s, double t, std::string_view flag) {
  if (flag.empty()) {
    ++s.NextRow;
    recordRow(static_cast<std::size_t>(s.NextRow - 1), t);
  } else if (flag == "init" && !s.i) {
    s.i = true;
    s.NextRow = 1;
    recordRow(0, 0.0);  // the first row is the start of the run, at time 0
  } else {
    return 0;
  }
  const auto* cancel = context::ctx().cancel;
  return s.full() || (cancel && cancel->load(std::memory_order_relaxed)) ? 1 : 0;
}

context::RecorderState& processRecorder() { return context::ctx().recorder; }

int WriteData(double t, const Eigen::VectorXd&, std::string_view flag) {
  return Recorder::record(context::ctx().recorder, t, flag);
}

}  // namespace driver
