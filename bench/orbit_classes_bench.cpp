// Time to classification of `orbit` on the clock's mutants of tests/data/mutants: the forward
// run over the transient, the stroboscopic classes and, for the one entrained 1:1, the Newton
// search, its check and the measures. The peer in the same run is the ordinary clock job's
// entrained orbit (the whole analysis): the ratio of a mutant's time to it is what a refusal
// costs against a full answer. Counters: refused (1 when refused), budget (1 when refused by a
// budget).
//
//   bench_orbit_classes_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "analysis/budget.h"
#include "analysis/orbit_analysis.h"

namespace {

const std::vector<std::string>& jobs() {
  static const std::vector<std::string> names = {
      "clock",           "mutants/p1x0.8",   "mutants/p13x0.5",
      "mutants/p13x0.6", "mutants/p13x0.68", "mutants/p13x0.705",
      "mutants/p6m50"};
  return names;
}

void BM_OrbitClassification(benchmark::State& state) {
  const std::string& name = jobs()[static_cast<std::size_t>(state.range(0))];
  const analysis::ClockJob job =
      analysis::readClockJob(std::string(VANTIK_BENCH_DATA) + "/" + name);
  analysis::OrbitRequest rq;
  bool refused = false, budget = false;
  for (auto _ : state) {
    try {
      const analysis::OrbitAnalysis a = analysis::analyseOrbit(job, rq);
      benchmark::DoNotOptimize(a.period);
      refused = false;
    } catch (const analysis::BudgetExceeded&) {
      refused = budget = true;
    } catch (const std::exception&) {
      refused = true;
    }
  }
  state.SetLabel(name);
  state.counters["refused"] = refused;
  state.counters["budget"] = budget;
}
BENCHMARK(BM_OrbitClassification)->DenseRange(0, 6)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
