// The model's Jacobian exact (dual numbers) against differences: one Jacobian at a state of
// the reference trajectory (exact, and the 23 extra evaluations of a forward-difference one),
// and ode15s over the stiff job's 240 h with each (counters: f evaluations, steps, Jacobians,
// factorisations, the largest difference of the final states).
//
//   build/release/bench/bench_jacobian_bench
#include <benchmark/benchmark.h>

#include <cmath>

#include "model/equations.h"
#include "solvers/integrate.h"
#include "support/clock_data.h"

namespace {

void BM_ModelJacobianExact(benchmark::State& state) {
  const auto& job = clock_data::readJob("clock");
  clock_data::setUpContext(job);
  Eigen::MatrixXd J;
  for (auto _ : state) {
    model::jacobian(1.0, job.y0, J);
    benchmark::DoNotOptimize(J.data());
  }
}
BENCHMARK(BM_ModelJacobianExact);

void BM_ModelJacobianByDifferences(benchmark::State& state) {
  const auto& job = clock_data::readJob("clock");
  clock_data::setUpContext(job);
  Eigen::MatrixXd J(23, 23);
  Eigen::VectorXd f0(23), f1(23), y = job.y0;
  for (auto _ : state) {
    model::derivatives(1.0, y, f0);
    for (int j = 0; j < 23; ++j) {
      const double h = 1e-8 * std::max(std::abs(y[j]), 1e-6);
      const double keep = y[j];
      y[j] += h;
      model::derivatives(1.0, y, f1);
      y[j] = keep;
      J.col(j) = (f1 - f0) / h;
    }
    benchmark::DoNotOptimize(J.data());
  }
}
BENCHMARK(BM_ModelJacobianByDifferences);

// ode15s over 240 h of clock-stiff at RelTol 10^-k (AbsTol 100 times smaller), with
// differences (0) or the exact Jacobian (1).
void BM_StiffOde15s240h(benchmark::State& state) {
  const auto& job = clock_data::readJob("clock-stiff");
  solvers::Options o;
  o.RelTol = std::pow(10.0, -static_cast<double>(state.range(1)));
  o.AbsTol = o.RelTol / 100;
  o.MaxStep = 0.5;
  if (state.range(0) == 1) {
    o.Jacobian = [](double t, const solvers::Vector& y, solvers::Matrix& J) {
      model::jacobian(t, y, J);
    };
  }
  const solvers::Rhs f = [](double t, const solvers::Vector& y, solvers::Vector& d) {
    model::derivatives(t, y, d);
  };
  solvers::Result r;
  for (auto _ : state) {
    clock_data::setUpContext(job);
    r = solvers::solve("ode15s", f, 0, 240, job.y0, o);
    benchmark::DoNotOptimize(r.yLast.data());
  }
  state.counters["nfev"] = static_cast<double>(r.stats.nfev);
  state.counters["steps"] = static_cast<double>(r.stats.steps);
  state.counters["njev"] = static_cast<double>(r.stats.njev);
  state.counters["ndecomp"] = static_cast<double>(r.stats.ndecomp);
  state.counters["exact"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_StiffOde15s240h)
    ->ArgsProduct({{0, 1}, {6, 7, 8}})
    ->ArgNames({"exact", "digits"})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
