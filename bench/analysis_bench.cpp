// The cost of the rhythm analyses on the clock job of tests/data: the free-running orbit with
// its Floquet multipliers (forward run, Newton shooting with the variational equations, the
// period's error from a second search, the orbit moved to its marker), the adjoint iPRC of
// that orbit, and the phase response curves with a direct PRC of 48 pulses read after 10
// cycles, on every core and on one thread. Counters: the period, the trivial multiplier's
// distance from 1, the iPRC's normalisation error, the iPRC against the pulses.
//
// The free orbits also with the exact Jacobian, and the stiff job's with ode15s (at the default
// --relt and at 1e-12, the tolerance at which its shooting period is within 1e-10 h). Every
// request takes the model's Jacobian pattern, and the exact Jacobian unless the argument asks
// for differences, as `vantik orbit` and `vantik prc` do.
//
//   bench_analysis_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cmath>

#include "analysis/orbit_analysis.h"

namespace {

/// The integration of `vantik orbit` by default: the exact Jacobian and its pattern.
analysis::Integration appIntegration() {
  analysis::Integration in;
  in.jacobian = analysis::clockJacobian();
  in.jacobianPattern = analysis::clockJacobianPattern();
  return in;
}

const analysis::ClockJob& job() {
  static const analysis::ClockJob j =
      analysis::readClockJob(std::string(VANTIK_BENCH_DATA) + "/clock");
  return j;
}

void BM_FreeOrbitWithMultipliers(benchmark::State& state) {
  analysis::OrbitRequest rq;
  rq.free = true;
  rq.integration = appIntegration();
  analysis::OrbitAnalysis a;
  for (auto _ : state) {
    a = analysis::analyseOrbit(job(), rq);
    benchmark::DoNotOptimize(a.period);
  }
  state.counters["period_h"] = a.period;
  state.counters["trivial_distance"] = *a.trivialDistance;
  state.counters["mu2"] = std::abs(a.multipliers[1]);
}
BENCHMARK(BM_FreeOrbitWithMultipliers)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same free orbit, and that of the stiff job with ode15s (as `vantik orbit --free --method
// ode15s`), with the Jacobian by differences (0) and exact (1: --jacobian exact).
void freeOrbit(benchmark::State& state, const analysis::ClockJob& j, const char* method,
               double relTol = 1e-10) {
  analysis::OrbitRequest rq;
  rq.free = true;
  rq.integration = appIntegration();
  if (state.range(0) == 0) rq.integration.jacobian = nullptr;
  if (method) rq.integration.method = method;
  rq.integration.relTol = relTol;
  rq.integration.absTol = relTol / 100;
  analysis::OrbitAnalysis a;
  for (auto _ : state) {
    a = analysis::analyseOrbit(j, rq);
    benchmark::DoNotOptimize(a.period);
  }
  state.counters["period_h"] = a.period;
  state.counters["shooting_minus_collocation_h"] = a.periodShooting - a.periodCollocation;
  state.counters["exact"] = static_cast<double>(state.range(0));
  state.counters["newton_iterations"] = a.orbit.iterations;
  state.counters["trivial_distance"] = *a.trivialDistance;
}

void BM_FreeOrbitByJacobian(benchmark::State& state) { freeOrbit(state, job(), nullptr); }
BENCHMARK(BM_FreeOrbitByJacobian)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StiffFreeOrbitOde15s(benchmark::State& state) {
  static const analysis::ClockJob stiff =
      analysis::readClockJob(std::string(VANTIK_BENCH_DATA) + "/clock-stiff");
  freeOrbit(state, stiff, "ode15s");
}
BENCHMARK(BM_StiffFreeOrbitOde15s)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// As `vantik orbit --free --method ode15s --relt 1e-12 --abst 1e-14 tests/data/clock-stiff`.
void BM_StiffFreeOrbitOde15sTight(benchmark::State& state) {
  static const analysis::ClockJob stiff =
      analysis::readClockJob(std::string(VANTIK_BENCH_DATA) + "/clock-stiff");
  freeOrbit(state, stiff, "ode15s", 1e-12);
}
BENCHMARK(BM_StiffFreeOrbitOde15sTight)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

void BM_AdjointPrc(benchmark::State& state) {
  analysis::OrbitRequest rq;
  rq.free = true;
  rq.integration = appIntegration();
  const analysis::OrbitAnalysis a = analysis::analyseOrbit(job(), rq);
  const analysis::Rhs f = analysis::clockRhs();
  analysis::PhaseResponse pr;
  for (auto _ : state) {
    pr = analysis::phaseResponse(f, a.orbit, rq.samples, rq.integration);
    double sum = 0;
    for (std::size_t k = 0; k < pr.z.size(); ++k)
      sum += pr.z[k].dot(analysis::lightDerivative(pr.gamma[k], 0));
    benchmark::DoNotOptimize(sum);
  }
  state.counters["norm_error"] = pr.normError;
}
BENCHMARK(BM_AdjointPrc)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole `vantik prc` computation: free orbit, iPRC, 48 pulses of 1 h read after 10 cycles.
void BM_PhaseResponseCurves48x10(benchmark::State& state) {
  analysis::PrcRequest rq;
  rq.orbit.integration = appIntegration();
  rq.phases = 48;
  rq.cycles = 10;
  rq.threads = static_cast<unsigned>(state.range(0));
  analysis::PrcResult r;
  for (auto _ : state) {
    r = analysis::phaseResponseCurves(job(), rq);
    benchmark::DoNotOptimize(r.type);
  }
  double diff = 0;
  for (const auto& p : r.points) diff = std::max(diff, std::abs(p.directShift - p.iprcShift));
  state.counters["iprc_vs_pulses_h"] = diff;
  state.counters["threads"] = static_cast<double>(rq.threads);
}
BENCHMARK(BM_PhaseResponseCurves48x10)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
