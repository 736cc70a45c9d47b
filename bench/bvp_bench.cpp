// The cost of the periodic-orbit search on the clock model: bvp4c refining a one-day seed in
// LD 12:12 into the entrained 23-state orbit, with NMax 1000, bcjac as the boundary Jacobian
// and the light switches as breakpoints. Seeds: the forward run of one day from the entrained state
// (as a run writes it), the same from a displaced state (1.3 times the entrained one), every tenth
// point of the first (so that the mesh must be refined), and the run at RelTol 1e-9, MaxStep 0.25
// (more points than NMax: thinned, then coarsened). Counters: Newton iterations, Jacobians, f
// evaluations, the sizes of the first and last mesh, and the heap allocations of one solve
// (they do not grow with the mesh points or the Jacobians).
//
//   bench_bvp_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <Eigen/Dense>
#include <Eigen/SparseLU>
#include <cmath>
#include <string>
#include <vector>

#include "context/simulation_context.h"
#include "driver/periodic_orbit.h"
#include "model/equations.h"
#include "model/layout.h"
#include "solvers/bvp4c.h"
#include "solvers/bvp_collocation.h"
#include "solvers/integrate.h"
#include "solvers/periodic_orbit.h"
#include "solvers/solver_error.h"
#include "support/clock_data.h"

// Heap allocations, counted by interposing malloc (glibc).
extern "C" void* __libc_malloc(std::size_t);
namespace {
long g_mallocs = 0;
}  // namespace
extern "C" void* malloc(std::size_t n) {
  ++g_mallocs;
  return __libc_malloc(n);
}

namespace {

// The clock job's inputs in the context, as the readers leave them; returns the initial state.
Eigen::VectorXd setUpClockJob() {
  context::ctx() = context::SimulationContext{};
  const clock_data::ClockJob& job = clock_data::readJob("clock");
  clock_data::setUpContext(job, {model::kStateCodes.begin(), model::kStateCodes.end()});
  return job.y0;
}

// A forward run of one day with ode45 at RelTol 10^-digits, AbsTol 100 times smaller, MaxStep
// 0.5 (0.25 above 6 digits), every `every`-th output point and the last one kept, as the seed.
solvers::BvpMesh daySeed(const Eigen::VectorXd& y0, std::size_t every, int digits) {
  std::vector<double> t;
  std::vector<Eigen::VectorXd> y;
  solvers::Options o;
  o.RelTol = std::pow(10.0, -digits);
  o.AbsTol = o.RelTol / 100;
  o.MaxStep = digits > 6 ? 0.25 : 0.5;
  o.outputFcn = [&](double tk, const Eigen::VectorXd& yk, std::string_view flag) {
    if (flag != "done") {
      t.push_back(tk);
      y.push_back(yk);
    }
    return 0;
  };
  solvers::solve("ode45", model::equations, 0, 24, y0, o);
  std::vector<std::size_t> keep;
  for (std::size_t k = 0; k < t.size(); k += every) keep.push_back(k);
  if (keep.back() != t.size() - 1) keep.push_back(t.size() - 1);
  solvers::BvpMesh seed;
  seed.x.resize(static_cast<Eigen::Index>(keep.size()));
  seed.y.resize(y0.size(), static_cast<Eigen::Index>(keep.size()));
  for (std::size_t k = 0; k < keep.size(); ++k) {
    seed.x(static_cast<Eigen::Index>(k)) = t[keep[k]];
    seed.y.col(static_cast<Eigen::Index>(k)) = y[keep[k]];
  }
  return seed;
}

void BM_ClockOrbit(benchmark::State& state) {
  const double displacement = state.range(0) / 10.0;
  const auto every = static_cast<std::size_t>(state.range(1));
  const Eigen::VectorXd y0 = setUpClockJob();
  const solvers::BvpMesh seed = daySeed(displacement * y0, every, static_cast<int>(state.range(2)));
  solvers::BvpOptions options;
  options.BCJacobian = driver::bcjac;
  options.NMax = "1000";
  options.breakpoints = {0, 12, 24};  // the light switches, as the search hands them
  solvers::BvpStats st;
  solvers::BvpSolution lc;
  long allocs = 0;
  for (auto _ : state) {
    const long before = g_mallocs;
    lc = solvers::bvp4c(model::equations, driver::bc, seed, options, &st);
    allocs = g_mallocs - before;
    benchmark::DoNotOptimize(lc.y.data());
  }
  state.counters["allocs"] = static_cast<double>(allocs);
  if (lc.status != solvers::BvpStatus::Converged) state.SkipWithError(lc.message.c_str());
  state.counters["newton"] = static_cast<double>(st.newtonIterations);
  state.counters["jacobians"] = static_cast<double>(st.jacobians);
  state.counters["nfev"] = static_cast<double>(st.nfev);
  state.counters["mesh_first"] = static_cast<double>(st.meshSizes.front());
  state.counters["mesh_last"] = static_cast<double>(st.meshSizes.back());
  state.counters["passes"] = static_cast<double>(st.meshSizes.size());
}

// Arguments: the initial state as tenths of the entrained one, the seed's thinning, and the
// digits of its forward run.
BENCHMARK(BM_ClockOrbit)
    ->ArgNames({"state_x10", "every", "seed_digits"})
    ->Args({10, 1, 6})
    ->Args({13, 1, 6})
    ->Args({10, 10, 6})
    ->Args({10, 1, 9})
    ->Unit(benchmark::kMillisecond);

// One Jacobian on each of two meshes in turn (1000 and 500 points, 23 states, y' = -y), in one
// workspace: every change of mesh sets the sparsity pattern up anew, and that must cost about
// what filling the values does.
void BM_JacobianOnAlternatingMeshes(benchmark::State& state) {
  const solvers::BvpRhsP f = [](double, const Eigen::VectorXd& y, const Eigen::VectorXd&,
                                Eigen::VectorXd& dy) { dy = -y; };
  const solvers::BcFunP bc = [](const Eigen::VectorXd& ya, const Eigen::VectorXd& yb,
                                const Eigen::VectorXd&, Eigen::VectorXd& r) { r = ya - 2 * yb; };
  const solvers::BcJacFunP none;
  const std::vector<double> noBreakpoints;
  solvers::BvpStats st;
  const solvers::bvp::Problem p{f, bc, none, 23, 0, 1e-3, 1e-6, noBreakpoints, st};
  solvers::bvp::Workspace w;
  solvers::bvp::Collocation c;
  const Eigen::VectorXd P;
  int k = 0;
  for (auto _ : state) {
    const Eigen::Index N = k++ % 2 == 0 ? 1000 : 500;
    const Eigen::VectorXd x = Eigen::VectorXd::LinSpaced(N, 0, 1);
    const Eigen::MatrixXd Y = Eigen::MatrixXd::Ones(23, N);
    solvers::bvp::evaluate(p, x, Y, P, c, w);
    solvers::bvp::jacobian(p, x, Y, P, c, w);
    benchmark::DoNotOptimize(w.M.valuePtr());
  }
}

BENCHMARK(BM_JacobianOnAlternatingMeshes)->Unit(benchmark::kMillisecond);

// The collocation's linear algebra on a free-orbit-shaped system (23 states, one unknown
// parameter, conditions coupling both ends, 750 points): the Jacobian assembled (from the
// exact derivatives of f, so that the assembly costs little) and factorised by the block
// elimination along the mesh, then one solve (arg 1), against a general sparse LU of the same
// matrix, its pattern analysed and its values factorised, then one solve (arg 0; the method
// used before, without the assembly). Compare the two rows.
void BM_CollocationLinearAlgebra(benchmark::State& state) {
  const bool block = state.range(0) == 1;
  constexpr Eigen::Index n = 23, N = 750;
  Eigen::MatrixXd J = Eigen::MatrixXd::Random(n, n);
  J.diagonal().array() -= 2;
  const solvers::BvpRhsP f = [&](double, const Eigen::VectorXd& y, const Eigen::VectorXd& p,
                                 Eigen::VectorXd& dy) { dy = p(0) * (J * y); };
  const solvers::BvpJacFunP fJac = [&](double, const Eigen::VectorXd& y, const Eigen::VectorXd& p,
                                       Eigen::MatrixXd& dfdy, Eigen::MatrixXd& dfdp) {
    dfdy = p(0) * J;
    dfdp = J * y;
  };
  const solvers::BcFunP bc = [](const Eigen::VectorXd& ya, const Eigen::VectorXd& yb,
                                const Eigen::VectorXd& p, Eigen::VectorXd& r) {
    r.resize(ya.size() + 1);
    r.head(ya.size()) = ya - yb;
    r(ya.size()) = ya(0) - p(0);
  };
  const solvers::BcJacFunP none;
  const std::vector<double> noBreakpoints;
  solvers::BvpStats st;
  solvers::bvp::Problem p{f, bc, none, n, 1, 1e-3, 1e-6, noBreakpoints, st};
  p.fJacobian = &fJac;
  const Eigen::VectorXd x = Eigen::VectorXd::LinSpaced(N, 0, 1);
  const Eigen::MatrixXd Y = Eigen::MatrixXd::Random(n, N);
  const Eigen::VectorXd P = Eigen::VectorXd::Ones(1);
  solvers::bvp::Workspace w;
  solvers::bvp::Collocation c;
  solvers::bvp::evaluate(p, x, Y, P, c, w);
  solvers::bvp::jacobian(p, x, Y, P, c, w);
  const solvers::bvp::SpMat M = w.M;
  const Eigen::VectorXd rhs = Eigen::VectorXd::Random(c.Phi.size());
  Eigen::VectorXd d;
  Eigen::SparseLU<solvers::bvp::SpMat, Eigen::COLAMDOrdering<int>> lu;
  for (auto _ : state) {
    if (block) {
      solvers::bvp::jacobian(p, x, Y, P, c, w);
      solvers::bvp::solveJacobian(p, N, w, rhs, d);
    } else {
      lu.analyzePattern(M);
      lu.factorize(M);
      d = lu.solve(rhs);
    }
    benchmark::DoNotOptimize(d.data());
  }
  state.counters["residual"] = (M * d - rhs).norm() / rhs.norm();
}

BENCHMARK(BM_CollocationLinearAlgebra)
    ->ArgName("block")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

// The free-running orbit in constant darkness: the period an unknown, the integral phase
// condition against one cycle of a forward run (peak to peak of state 1 after ten days), at the
// tolerances of the argument (RelTol = 10^-arg, AbsTol 100 times smaller), with the error
// estimate's second solve; df/dy by differences (exact 0) or the model's exact Jacobian
// (exact 1). Counters: the period and its estimated error in hours, the mesh, the Jacobians and
// f evaluations of the main solve.
void BM_ClockFreeOrbit(benchmark::State& state) {
  const Eigen::VectorXd y0 = setUpClockJob();
  auto& c = context::ctx();
  c.LD_DEF.reset(0, 2);
  c.LD_DEF.appendRow(std::vector<double>{0, 0});
  std::vector<double> t;
  std::vector<Eigen::VectorXd> y;
  solvers::Options o;
  o.RelTol = 1e-8;
  o.AbsTol = 1e-10;
  o.MaxStep = 0.25;
  o.outputFcn = [&](double tk, const Eigen::VectorXd& yk, std::string_view flag) {
    if (flag != "done") {
      t.push_back(tk);
      y.push_back(yk);
    }
    return 0;
  };
  solvers::solve("ode45", model::equations, 0, 300, y0, o);
  std::vector<std::size_t> peaks;
  for (std::size_t k = 1; k + 1 < t.size(); ++k) {
    if (t[k] > 240 && y[k](0) > y[k - 1](0) && y[k](0) >= y[k + 1](0)) peaks.push_back(k);
  }
  if (peaks.size() < 2) {
    state.SkipWithError("no free-running oscillation in the forward run");
    return;
  }
  const std::size_t first = peaks[peaks.size() - 2], last = peaks.back();
  solvers::BvpMesh seed;
  seed.x.resize(static_cast<Eigen::Index>(last - first + 1));
  seed.y.resize(y0.size(), seed.x.size());
  for (std::size_t k = first; k <= last; ++k) {
    seed.x(static_cast<Eigen::Index>(k - first)) = t[k];
    seed.y.col(static_cast<Eigen::Index>(k - first)) = y[k];
  }
  const solvers::AutonomousRhs g = [](const Eigen::VectorXd& yv, Eigen::VectorXd& dy) {
    model::equations(0, yv, dy);
  };
  solvers::PeriodicOrbitOptions po;
  po.RelTol = std::pow(10.0, -static_cast<double>(state.range(0)));
  po.AbsTol = po.RelTol / 100;
  po.NMax = "2000";
  if (state.range(1) == 1)
    po.jacobian = [](const Eigen::VectorXd& yv, Eigen::MatrixXd& J) { model::jacobian(0, yv, J); };
  solvers::PeriodicOrbit orbit;
  for (auto _ : state) {
    orbit = solvers::periodicOrbit(g, seed, po);
    benchmark::DoNotOptimize(orbit.y.data());
  }
  if (orbit.status != solvers::BvpStatus::Converged) state.SkipWithError(orbit.message.c_str());
  state.counters["period_h"] = orbit.period;
  state.counters["period_error_h"] = orbit.periodError;
  state.counters["mesh"] = static_cast<double>(orbit.t.size());
  state.counters["jacobians"] = static_cast<double>(orbit.stats.jacobians);
  state.counters["nfev"] = static_cast<double>(orbit.stats.nfev);
}

BENCHMARK(BM_ClockFreeOrbit)
    ->ArgNames({"digits", "exact"})
    ->ArgsProduct({{4, 6, 8}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
