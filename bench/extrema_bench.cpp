// Exact extrema and the stiff job's shooting.
//
// BM_ScanRowPeaks: one 240 h row of the example job (tests/data/clock) with the tpeak and phase
// measures of all 23 columns, with the peaks read off the recorded rows (0) and located on the
// model's flow from the states the run keeps (1); counter: the largest tpeak change (h).
//
// BM_StiffShooting: the free orbit of the stiff job (tests/data/clock-stiff) by ode113 with
// differences at RelTol 1e-10 (the peer), and by ode15s with the exact Jacobian at RelTol 1e-10
// and 1e-12, and with differences at 1e-10; counter: the shooting period's distance from a
// reference (ode15s, exact, RelTol 1e-14).
//
//   bench_extrema_bench
#include <benchmark/benchmark.h>

#include <cmath>
#include <exception>
#include <string>

#include "analysis/orbit_analysis.h"
#include "scan/measures.h"

namespace {

void BM_ScanRowPeaks(benchmark::State& state) {
  driver::Job job = driver::jobFromFolder(std::string(VANTIK_BENCH_DATA) + "/clock", "clock", 240);
  const auto which = scan::parseMeasures("tpeak,phase");
  if (state.range(0) == 1) job.keepStatesHours = scan::statesHoursFor(which);
  std::vector<double> values, recorded;
  for (auto _ : state) {
    values.clear();
    const driver::Result r = driver::runJob(job);
    scan::computeMeasures(r, job.outputCodes.size(), which, values);
    benchmark::DoNotOptimize(values.data());
  }
  driver::Job plain = job;
  plain.keepStatesHours = 0;
  scan::computeMeasures(driver::runJob(plain), job.outputCodes.size(), which, recorded);
  double change = 0;
  for (std::size_t k = 0; k < values.size(); k += 2)
    if (std::isfinite(values[k])) change = std::max(change, std::abs(values[k] - recorded[k]));
  state.counters["tpeak_change_h"] = change;
}
BENCHMARK(BM_ScanRowPeaks)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

const analysis::ClockJob& stiff() {
  static const analysis::ClockJob j =
      analysis::readClockJob(std::string(VANTIK_BENCH_DATA) + "/clock-stiff");
  return j;
}

analysis::OrbitRequest stiffRequest(const char* method, bool exact, double relTol) {
  analysis::OrbitRequest rq;
  rq.free = true;
  rq.integration.method = method;
  rq.integration.relTol = relTol;
  rq.integration.absTol = relTol * 1e-2;
  if (exact) rq.integration.jacobian = analysis::clockJacobian();
  return rq;
}

double referencePeriod() {
  static const double p =
      analysis::analyseOrbit(stiff(), stiffRequest("ode15s", true, 1e-14)).period;
  return p;
}

// Arguments: method (0 ode113, 1 ode15s), exact Jacobian (0 or 1), -log10 RelTol.
void BM_StiffShooting(benchmark::State& state) {
  const char* method = state.range(0) == 0 ? "ode113" : "ode15s";
  const analysis::OrbitRequest rq = stiffRequest(
      method, state.range(1) == 1, std::pow(10.0, -static_cast<double>(state.range(2))));
  const double reference = referencePeriod();
  analysis::OrbitAnalysis a;
  for (auto _ : state) {
    try {
      a = analysis::analyseOrbit(stiff(), rq);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    benchmark::DoNotOptimize(a.period);
  }
  state.counters["period_error_h"] = std::abs(a.periodShooting - reference);
  state.counters["period_error_estimate_h"] = a.periodError;
}
BENCHMARK(BM_StiffShooting)
    ->Args({0, 0, 10})
    ->Args({1, 1, 10})
    ->Args({1, 1, 12})
    ->Args({1, 0, 10})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
