// The cost of one evaluation of the clock model's right-hand side, lookups of the surroundings
// included, on the clock job's parameters, light-dark schedule and initial state: with no
// requested output, with the 23 state codes (the usual .ops file) and with all 67 codes. The
// counter allocs_per_eval counts the operator new calls of the timed loop per evaluation (the
// context's vectors reuse their storage, so it must stay 0).
//
//   bench_model_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <Eigen/Dense>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "context/simulation_context.h"
#include "model/equations.h"
#include "model/layout.h"
#include "support/clock_data.h"

namespace {
std::size_t g_allocations = 0;
}  // namespace

// Every heap allocation through operator new is counted. The replacement pair takes its memory
// from malloc and gives it back with free, which GCC's mismatch check cannot see as a pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t n) {
  ++g_allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// The clock job's inputs in the context, as the readers leave them.
Eigen::VectorXd setUpClockJob(const std::vector<double>& codes) {
  const clock_data::ClockJob& job = clock_data::readJob("clock");
  clock_data::setUpContext(job, codes);
  return job.y0;
}

std::vector<double> codesFor(int n) {
  std::vector<double> codes;
  if (n == model::kNumStates) {
    codes.assign(model::kStateCodes.begin(), model::kStateCodes.end());
  } else {
    for (int c = 1; c <= n; ++c) codes.push_back(c);
  }
  return codes;
}

void BM_Equations(benchmark::State& state) {
  const Eigen::VectorXd y = setUpClockJob(codesFor(static_cast<int>(state.range(0))));
  Eigen::VectorXd dydt(model::kNumStates);
  // Times within one 12-hour row of the schedule, as the steps of an integration near each
  // other; the lookups then cost what they cost inside a run.
  double t = 3.0;
  model::equations(t, y, dydt);  // the first evaluation sizes LD_VAL and P
  const std::size_t before = g_allocations;
  for (auto _ : state) {
    model::equations(t, y, dydt);
    benchmark::DoNotOptimize(dydt.data());
    benchmark::DoNotOptimize(context::ctx().OUTPUT.data());
    benchmark::ClobberMemory();
    t = t < 9.0 ? t + 1e-3 : 3.0;
  }
  state.counters["allocs_per_eval"] = benchmark::Counter(
      static_cast<double>(g_allocations - before) / static_cast<double>(state.iterations()));
}

BENCHMARK(BM_Equations)->ArgName("codes")->Arg(0)->Arg(model::kNumStates)->Arg(model::kNumCodes);

}  // namespace

BENCHMARK_MAIN();
