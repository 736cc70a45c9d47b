// The stiff methods against their SUNDIALS counterparts: ode15s against CVODE's BDF (Newton
// with the dense direct solver and CVODE's own finite-difference Jacobian), ode23tb against
// ARKODE's implicit TR-BDF2 table, ode23t and ode23s against ARKODE's implicit SDIRK 2(1)
// table (SUNDIALS has neither a trapezoidal rule with an error estimate nor a Rosenbrock pair).
// Problems: Robertson's kinetics over [0, 1e5] (error of the final state against a reference),
// Van der Pol with mu = 1000 over [0, 3000] (likewise) and the stiff clock job (240 h in
// light-dark 12:12; error at the reference's 0.1 h samples, from each code's own
// interpolation, relative to each state's range). RelTol runs from 1e-3 to 1e-8 (CVODE to
// 1e-10, ARKODE to 1e-7).
//
// Every run reports steps, right-hand-side evaluations (Jacobian columns included), Jacobians,
// factorisations and the achieved error as counters. After the timings a table compares each
// pair at matched achieved error: the peer's time interpolated (log-log, over its tolerance
// sweep) to the error ours reached, and the ratio ours / peer. The counter "allocs" counts the
// heap allocations of one solve: it does not grow with the number of steps.
// Run: build/release/bench/bench_stiff_bench [--benchmark_filter=...]
#include <arkode/arkode_arkstep.h>
#include <benchmark/benchmark.h>
#include <cvode/cvode.h>
#include <nvector/nvector_serial.h>
#include <sundials/sundials_context.h>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunmatrix/sunmatrix_dense.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "context/simulation_context.h"
#include "model/equations.h"
#include "solvers/integrate.h"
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

using solvers::Vector;

// A test problem: the right-hand side, the span, the start, the samples with their reference
// states, the scale errors are measured against, and AbsTol as a multiple of RelTol.
struct TestProblem {
  std::string name;
  std::function<void(double, const double*, double*)> f;
  int n = 0;
  double tEnd = 0;
  Vector y0;
  std::vector<double> times;
  std::vector<Vector> refs;
  Vector scale;          // errors are |y - ref| / scale
  double absPerRel = 0;  // AbsTol = absPerRel * RelTol
  std::function<void()> setUp = [] {};
};

TestProblem robertson() {
  TestProblem p;
  p.name = "Robertson";
  p.n = 3;
  p.f = [](double, const double* y, double* d) {
    d[0] = -0.04 * y[0] + 1e4 * y[1] * y[2];
    d[2] = 3e7 * y[1] * y[1];
    d[1] = -d[0] - d[2];
  };
  p.tEnd = 1e5;
  p.y0 = Vector::Zero(3);
  p.y0[0] = 1;
  Vector ref(3);
  ref << 0.017865921142234995, 7.2747514684925222e-08, 0.98213400611024659;
  p.times = {1e5};
  p.refs = {ref};
  p.scale = ref.cwiseAbs();
  p.absPerRel = 1e-6;
  return p;
}

TestProblem vanDerPol() {
  TestProblem p;
  p.name = "VanDerPol";
  p.n = 2;
  p.f = [](double, const double* y, double* d) {
    d[0] = y[1];
    d[1] = 1000 * (1 - y[0] * y[0]) * y[1] - y[0];
  };
  p.tEnd = 3000;
  p.y0 = Vector::Zero(2);
  p.y0[0] = 2;
  Vector ref(2);
  ref << -1.5106069364525692, 0.0011783800011248731;
  p.times = {3000};
  p.refs = {ref};
  p.scale = Vector(2);
  p.scale << 2, 1;  // the amplitude of y1, and 1 for y2, which ends near 1e-3
  p.absPerRel = 1;
  return p;
}

TestProblem stiffClock() {
  TestProblem p;
  p.name = "StiffClock";
  const clock_data::ClockJob& job = clock_data::readJob("clock-stiff");
  p.n = static_cast<int>(job.y0.size());
  p.y0 = job.y0;
  p.times = job.times;
  p.refs = job.states;
  p.scale = job.range;
  p.tEnd = 240;
  p.absPerRel = 1e-2;
  p.f = [](double t, const double* y, double* d) {
    static Vector yv(23), dv(23);
    yv = Vector::Map(y, 23);
    model::equations(t, yv, dv);
    Vector::Map(d, 23) = dv;
  };
  p.setUp = [&job] { clock_data::setUpContext(job); };
  return p;
}

const std::vector<TestProblem>& problems() {
  static const std::vector<TestProblem> all = {robertson(), vanDerPol(), stiffClock()};
  return all;
}

struct Outcome {
  double error = 0;  // largest |y - ref| / scale over samples and states
  long steps = 0, nfev = 0, njev = 0, ndecomp = 0, allocs = 0;
  double seconds = 0;
};

// Solvers: ours by keyword, or a SUNDIALS code.
enum class Peer { kOurs, kCvodeBdf, kArkTrBdf2, kArkSdirk21 };

struct SolverId {
  std::string label;
  Peer peer;
  std::string keyword;  // ours
};

const SolverId kSolvers[] = {
    {"ode15s", Peer::kOurs, "ode15s"},      {"ode23tb", Peer::kOurs, "ode23tb"},
    {"ode23t", Peer::kOurs, "ode23t"},      {"ode23s", Peer::kOurs, "ode23s"},
    {"CVODE-BDF", Peer::kCvodeBdf, ""},     {"ARK-TRBDF2", Peer::kArkTrBdf2, ""},
    {"ARK-SDIRK21", Peer::kArkSdirk21, ""},
};

Outcome runOurs(const TestProblem& p, const std::string& keyword, double relTol) {
  p.setUp();
  solvers::Options o;
  o.RelTol = relTol;
  o.AbsTol = relTol * p.absPerRel;
  o.sampleTimes = p.times;
  std::size_t next = 0;
  Outcome out;
  o.sampleFcn = [&](double, const Vector& y) {
    out.error =
        std::max(out.error, ((y - p.refs[next]).cwiseAbs().cwiseQuotient(p.scale)).maxCoeff());
    ++next;
  };
  const int n = p.n;
  solvers::Rhs f = [&p, n](double t, const Vector& y, Vector& d) {
    d.resize(n);
    p.f(t, y.data(), d.data());
  };
  const long mallocsBefore = g_mallocs;
  auto r = solvers::solve(keyword, f, 0, p.tEnd, p.y0, o);
  out.allocs = g_mallocs - mallocsBefore;
  if (!r.completed || next != p.times.size()) out.error = INFINITY;
  out.steps = r.stats.steps;
  out.nfev = r.stats.nfev;
  out.njev = r.stats.njev;
  out.ndecomp = r.stats.ndecomp;
  return out;
}

int sunRhs(realtype t, N_Vector y, N_Vector dy, void* data) {
  const auto* p = static_cast<const TestProblem*>(data);
  p->f(t, N_VGetArrayPointer(y), N_VGetArrayPointer(dy));
  return 0;
}

Outcome runSundials(const TestProblem& p, Peer peer, double relTol) {
  p.setUp();
  // One context for all runs: making one is not part of a solve.
  static SUNContext ctx = [] {
    SUNContext c;
    SUNContext_Create(nullptr, &c);
    return c;
  }();
  N_Vector y = N_VNew_Serial(p.n, ctx);
  for (int i = 0; i < p.n; ++i) NV_Ith_S(y, i) = p.y0[i];
  SUNMatrix A = SUNDenseMatrix(p.n, p.n, ctx);
  SUNLinearSolver ls = SUNLinSol_Dense(y, A, ctx);
  void* mem = nullptr;
  const double absTol = relTol * p.absPerRel;
  void* data = const_cast<TestProblem*>(&p);
  if (peer == Peer::kCvodeBdf) {
    mem = CVodeCreate(CV_BDF, ctx);
    CVodeInit(mem, sunRhs, 0, y);
    CVodeSetUserData(mem, data);
    CVodeSStolerances(mem, relTol, absTol);
    CVodeSetLinearSolver(mem, ls, A);
    CVodeSetMaxNumSteps(mem, 100000000);
    CVodeSetStopTime(mem, p.tEnd);
  } else {
    mem = ARKStepCreate(nullptr, sunRhs, 0, y, ctx);
    ARKStepSetUserData(mem, data);
    ARKStepSStolerances(mem, relTol, absTol);
    ARKStepSetLinearSolver(mem, ls, A);
    ARKStepSetTableNum(mem, peer == Peer::kArkTrBdf2 ? ARKODE_TRBDF2_3_3_2 : ARKODE_SDIRK_2_1_2,
                       ARKODE_ERK_NONE);
    ARKStepSetMaxNumSteps(mem, 100000000);
    ARKStepSetStopTime(mem, p.tEnd);
  }
  Outcome out;
  for (std::size_t k = 0; k < p.times.size(); ++k) {
    double t = 0;
    int flag = 0;
    if (p.times[k] == 0) {
      t = 0;
    } else if (peer == Peer::kCvodeBdf) {
      flag = CVode(mem, p.times[k], y, &t, CV_NORMAL);
    } else {
      flag = ARKStepEvolve(mem, p.times[k], y, &t, ARK_NORMAL);
    }
    if (flag < 0) {
      out.error = INFINITY;
      break;
    }
    const Vector yk = Vector::Map(N_VGetArrayPointer(y), p.n);
    out.error =
        std::max(out.error, ((yk - p.refs[k]).cwiseAbs().cwiseQuotient(p.scale)).maxCoeff());
  }
  long steps = 0, nfe = 0, nfi = 0, nfeLs = 0, nje = 0, nsetups = 0;
  if (peer == Peer::kCvodeBdf) {
    CVodeGetNumSteps(mem, &steps);
    CVodeGetNumRhsEvals(mem, &nfi);
    CVodeGetNumLinRhsEvals(mem, &nfeLs);
    CVodeGetNumJacEvals(mem, &nje);
    CVodeGetNumLinSolvSetups(mem, &nsetups);
    CVodeFree(&mem);
  } else {
    ARKStepGetNumSteps(mem, &steps);
    ARKStepGetNumRhsEvals(mem, &nfe, &nfi);
    ARKStepGetNumLinRhsEvals(mem, &nfeLs);
    ARKStepGetNumJacEvals(mem, &nje);
    ARKStepGetNumLinSolvSetups(mem, &nsetups);
    ARKStepFree(&mem);
  }
  out.steps = steps;
  out.nfev = nfe + nfi + nfeLs;
  out.njev = nje;
  out.ndecomp = nsetups;  // each setup factors the iteration matrix once
  SUNLinSolFree(ls);
  SUNMatDestroy(A);
  N_VDestroy(y);
  return out;
}

Outcome runOnce(const TestProblem& p, const SolverId& s, double relTol) {
  const auto start = std::chrono::steady_clock::now();
  Outcome out =
      s.peer == Peer::kOurs ? runOurs(p, s.keyword, relTol) : runSundials(p, s.peer, relTol);
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return out;
}

// Results of the timed runs, by problem, solver and RelTol exponent, for the table.
std::map<std::string, std::map<std::string, std::map<int, Outcome>>>& results() {
  static std::map<std::string, std::map<std::string, std::map<int, Outcome>>> r;
  return r;
}

void benchSolve(benchmark::State& state, const TestProblem* p, const SolverId* s) {
  const int exponent = static_cast<int>(state.range(0));
  const double relTol = std::pow(10.0, -exponent);
  Outcome out;
  double total = 0;
  long runs = 0;
  for (auto _ : state) {
    out = runOnce(*p, *s, relTol);
    total += out.seconds;
    ++runs;
  }
  out.seconds = total / static_cast<double>(runs);
  results()[p->name][s->label][exponent] = out;
  state.counters["steps"] = static_cast<double>(out.steps);
  state.counters["nfev"] = static_cast<double>(out.nfev);
  state.counters["njev"] = static_cast<double>(out.njev);
  state.counters["ndecomp"] = static_cast<double>(out.ndecomp);
  state.counters["error"] = out.error;
  if (s->peer == Peer::kOurs) state.counters["allocs"] = static_cast<double>(out.allocs);
}

// The peer's time at the error ours reached, interpolated log-log between the two runs of its
// sweep whose errors bracket it; NaN when its sweep does not reach that error.
double peerTimeAt(const std::map<int, Outcome>& sweep, double error) {
  std::vector<const Outcome*> runs;
  for (const auto& [e, out] : sweep) {
    if (std::isfinite(out.error) && out.error > 0) runs.push_back(&out);
  }
  std::sort(runs.begin(), runs.end(),
            [](const Outcome* a, const Outcome* b) { return a->error > b->error; });
  for (std::size_t i = 0; i + 1 < runs.size(); ++i) {
    const Outcome &a = *runs[i], &b = *runs[i + 1];
    if (error <= a.error && error >= b.error) {
      const double w = std::log(a.error / error) / std::log(a.error / b.error);
      return std::exp((1 - w) * std::log(a.seconds) + w * std::log(b.seconds));
    }
  }
  return NAN;
}

void printTable() {
  const std::pair<const char*, const char*> pairs[] = {{"ode15s", "CVODE-BDF"},
                                                       {"ode23tb", "ARK-TRBDF2"},
                                                       {"ode23t", "ARK-SDIRK21"},
                                                       {"ode23s", "ARK-SDIRK21"}};
  std::printf("\nMatched achieved error: ours against the peer's time at the same error\n");
  std::printf("%-11s %-8s %-11s %5s %9s %7s %8s %5s %6s %9s %9s %6s\n", "problem", "ours", "peer",
              "-lgRT", "error", "steps", "nfev", "njev", "ndec", "ours[ms]", "peer[ms]", "ratio");
  for (const auto& [problem, bySolver] : results()) {
    for (const auto& [ours, peer] : pairs) {
      auto o = bySolver.find(ours);
      auto q = bySolver.find(peer);
      if (o == bySolver.end() || q == bySolver.end()) continue;
      for (const auto& [e, out] : o->second) {
        const double peerTime = peerTimeAt(q->second, out.error);
        std::printf("%-11s %-8s %-11s %5d %9.2e %7ld %8ld %5ld %6ld %9.3f %9.3f %6.2f\n",
                    problem.c_str(), ours, peer, e, out.error, out.steps, out.nfev, out.njev,
                    out.ndecomp, 1e3 * out.seconds, 1e3 * peerTime, out.seconds / peerTime);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (const TestProblem& p : problems()) {
    for (const SolverId& s : kSolvers) {
      auto* b = benchmark::RegisterBenchmark((p.name + "/" + s.label).c_str(), benchSolve, &p, &s);
      // CVODE's sweep runs further so that its errors bracket the ones ours reach; ARKODE's
      // implicit tables need so many steps here that tighter runs take minutes.
      const int last = s.peer == Peer::kCvodeBdf ? 10 : s.peer == Peer::kOurs ? 8 : 7;
      b->DenseRange(3, last)->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printTable();
  return 0;
}
