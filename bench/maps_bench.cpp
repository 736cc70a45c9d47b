// The cost of the maps on the clock job of tests/data, each beside a peer in the same run:
//   - the period's sensitivities to all 103 parameters from the adjoint (the orbit search
//     included), against central differences of the shooting period for one parameter (two
//     shootings: all 103 that way cost 103 times the peer);
//   - the phase of entrainment's sensitivities to all 103 parameters (the entrained orbit
//     included), against the entrained orbit search alone and central differences of the peak
//     phase for one parameter;
//   - jet lag for +6 h and -6 h over 30 days (the entrained orbit included), against the
//     entrained orbit search alone;
//   - a branch of 100 points with their multipliers (P13 from 0.5532 towards 0.12, arclength
//     steps of at most 0.1) with the model's exact derivatives, against the same branch with
//     them by differences and the free-running orbit search that gives its first point;
//   - a branch of the entrained orbit in the schedule's period T, 100 points with their
//     multipliers (T from 24 towards 28 through the fold near 26.94 and back on the unstable
//     orbit, arclength steps of at most 0.3), each point by Newton shooting over one period,
//     the variational runs on up to four threads, against the same on one thread and the
//     entrained orbit search that gives its first point (BM_EntrainedOrbitOnly);
//   - the (T, light) region of 1:1 entrainment, T 20:28 by 1 h, light 0:2 in 5 levels, its
//     edges to 0.01 h by bisection and their fold and torus curves continued to 1e-6 h, on every
//     core, against the same map with the bisection only and one classified run of its grid
//     (the 24 h, light 1 point).
//
//   bench_maps_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cmath>

#include "analysis/orbit_analysis.h"
#include "maps/clock_branch.h"
#include "maps/entrainment_map.h"
#include "maps/forced_branch.h"
#include "maps/jetlag.h"
#include "maps/sensitivity.h"

namespace {

const analysis::ClockJob& job() {
  static const analysis::ClockJob j =
      analysis::readClockJob(std::string(VANTIK_BENCH_DATA) + "/clock");
  return j;
}

void BM_SensitivitiesAll103(benchmark::State& state) {
  analysis::OrbitRequest rq;
  rq.free = true;
  maps::SensitivityResult r;
  for (auto _ : state) {
    r = maps::periodSensitivities(job(), rq);
    benchmark::DoNotOptimize(r.parameters.data());
  }
  state.counters["parameters"] = static_cast<double>(r.parameters.size());
  state.counters["top_relative"] = r.parameters[0].relative;
}
BENCHMARK(BM_SensitivitiesAll103)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CentralDifferenceOneParameter(benchmark::State& state) {
  analysis::OrbitRequest rq;
  rq.free = true;
  const analysis::OrbitAnalysis a = analysis::analyseOrbit(job(), rq);
  double d = 0;
  for (auto _ : state) {
    double T[2];
    for (int side = 0; side < 2; ++side) {
      std::vector<double> p = job().params;
      p[14] *= side ? 1.001 : 0.999;
      analysis::useClock(p, {{0, 0}}, job().codes);
      T[side] = analysis::freeOrbit(analysis::clockRhs(), a.orbit.y0, a.period, {}).period;
    }
    d = (T[1] - T[0]) / (0.002 * job().params[14]);
    benchmark::DoNotOptimize(d);
  }
  state.counters["dT_dP15"] = d;
}
BENCHMARK(BM_CentralDifferenceOneParameter)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JetlagPlusMinus6(benchmark::State& state) {
  maps::JetlagRequest rq;
  rq.shifts = {6, -6};
  maps::JetlagResult r;
  for (auto _ : state) {
    r = maps::jetlag(job(), rq);
    benchmark::DoNotOptimize(r.traces.data());
  }
  state.counters["days_1h_advance"] = r.traces[0].within1h.value_or(-1);
  state.counters["days_1h_delay"] = r.traces[1].within1h.value_or(-1);
}
BENCHMARK(BM_JetlagPlusMinus6)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EntrainedOrbitOnly(benchmark::State& state) {
  analysis::OrbitRequest rq;
  for (auto _ : state) benchmark::DoNotOptimize(analysis::analyseOrbit(job(), rq).period);
}
BENCHMARK(BM_EntrainedOrbitOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// The phase of entrainment's sensitivities to all 103 parameters (the entrained orbit search
// included), against the entrained orbit search above and central differences of the peak
// phase for one parameter (two orbit searches from the orbit's own lights-on state).
void BM_PhaseSensitivitiesAll103(benchmark::State& state) {
  maps::PhaseSensitivityResult r;
  for (auto _ : state) {
    r = maps::phaseSensitivities(job(), {}, 0);
    benchmark::DoNotOptimize(r.parameters.data());
  }
  state.counters["parameters"] = static_cast<double>(r.parameters.size());
  state.counters["top_relative_h"] = r.parameters[0].relative;
}
BENCHMARK(BM_PhaseSensitivitiesAll103)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PhaseCentralDifferenceOneParameter(benchmark::State& state) {
  const analysis::OrbitAnalysis a = analysis::analyseOrbit(job(), {});
  double d = 0;
  for (auto _ : state) {
    double phase[2];
    for (int side = 0; side < 2; ++side) {
      analysis::ClockJob j = job();
      j.params[0] *= side ? 1.001 : 0.999;
      j.states = a.orbit.y0;
      analysis::OrbitRequest rq;
      rq.transientCycles = 5;
      phase[side] = analysis::analyseOrbit(j, rq).columns[0].phase;
    }
    d = (phase[1] - phase[0]) / (0.002 * job().params[0]);
    benchmark::DoNotOptimize(d);
  }
  state.counters["dphase_dP1"] = d;
}
BENCHMARK(BM_PhaseCentralDifferenceOneParameter)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Branch100Points(benchmark::State& state) {
  maps::ClockBranchRequest rq;
  rq.param = 12;
  rq.to = 0.12;
  rq.steps = 100;
  rq.dsMax = 0.1;
  maps::ClockBranch b;
  for (auto _ : state) {
    b = maps::clockBranch(job(), rq);
    benchmark::DoNotOptimize(b.branch.points.data());
  }
  state.counters["points"] = static_cast<double>(b.branch.points.size());
  state.counters["last_P13"] = b.branch.points.back().p;
}
BENCHMARK(BM_Branch100Points)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The same branch with g's derivatives by differences: the peer of the exact ones.
void BM_Branch100PointsByDifferences(benchmark::State& state) {
  maps::ClockBranchRequest rq;
  rq.param = 12;
  rq.to = 0.12;
  rq.steps = 100;
  rq.dsMax = 0.1;
  rq.exactDerivatives = false;
  maps::ClockBranch b;
  for (auto _ : state) {
    b = maps::clockBranch(job(), rq);
    benchmark::DoNotOptimize(b.branch.points.data());
  }
  state.counters["points"] = static_cast<double>(b.branch.points.size());
  state.counters["last_P13"] = b.branch.points.back().p;
}
BENCHMARK(BM_Branch100PointsByDifferences)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

void forcedBranchInT(benchmark::State& state, unsigned threads) {
  maps::ForcedBranchRequest rq;
  rq.param = maps::kPeriodParameter;
  rq.to = 28;
  rq.steps = 100;
  rq.dsMax = 0.3;
  rq.threads = threads;
  maps::ClockBranch b;
  for (auto _ : state) {
    b = maps::forcedClockBranch(job(), rq);
    benchmark::DoNotOptimize(b.branch.points.data());
  }
  state.counters["points"] = static_cast<double>(b.branch.points.size());
  state.counters["folds"] = static_cast<double>(b.branch.bifurcations.size());
  state.counters["first_fold_T"] =
      b.branch.bifurcations.empty() ? std::nan("") : b.branch.bifurcations[0].p;
}

void BM_ForcedBranch100PointsInT(benchmark::State& state) { forcedBranchInT(state, 0); }
BENCHMARK(BM_ForcedBranch100PointsInT)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The same branch with each variational run on one thread.
void BM_ForcedBranch100PointsInTOneThread(benchmark::State& state) { forcedBranchInT(state, 1); }
BENCHMARK(BM_ForcedBranch100PointsInTOneThread)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

void BM_FreeOrbitOnly(benchmark::State& state) {
  analysis::OrbitRequest rq;
  rq.free = true;
  for (auto _ : state) benchmark::DoNotOptimize(analysis::analyseOrbit(job(), rq).period);
}
BENCHMARK(BM_FreeOrbitOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

void BM_EntrainmentTongue(benchmark::State& state) {
  maps::EntrainmentRequest rq;
  rq.orbit.samples = 240;
  maps::EntrainmentMap m;
  for (auto _ : state) {
    m = maps::entrainmentMap(job(), rq);
    benchmark::DoNotOptimize(m.edges.data());
  }
  state.counters["runs"] = static_cast<double>(m.grid.size());
  state.counters["edges"] = static_cast<double>(m.edges.size());
  state.counters["continued"] = static_cast<double>(m.continued.size());
  state.counters["notes"] = static_cast<double>(m.notes.size());
}
BENCHMARK(BM_EntrainmentTongue)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The same map with its edges by bisection only: the peer of the continuation.
void BM_EntrainmentTongueBisectionOnly(benchmark::State& state) {
  maps::EntrainmentRequest rq;
  rq.orbit.samples = 240;
  rq.continueEdges = false;
  maps::EntrainmentMap m;
  for (auto _ : state) {
    m = maps::entrainmentMap(job(), rq);
    benchmark::DoNotOptimize(m.edges.data());
  }
  state.counters["runs"] = static_cast<double>(m.grid.size());
  state.counters["edges"] = static_cast<double>(m.edges.size());
}
BENCHMARK(BM_EntrainmentTongueBisectionOnly)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

void BM_EntrainmentOneRun(benchmark::State& state) {
  maps::EntrainmentRequest rq;
  rq.orbit.samples = 240;
  maps::EntrainmentMap fixed;
  fixed.light = 1;
  fixed.lightFraction = 0.5;
  for (auto _ : state) {
    const maps::EntrainmentPoint p = maps::classifyPoint(job(), rq, fixed, 1, 24);
    benchmark::DoNotOptimize(p.phase);
  }
}
BENCHMARK(BM_EntrainmentOneRun)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
