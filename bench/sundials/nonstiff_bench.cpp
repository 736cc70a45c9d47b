// ode45, ode23 and ode113 against their SUNDIALS counterparts on the clock job (240 h in
// light-dark 12:12): ARKODE's explicit stepper with the Dormand-Prince and Bogacki-Shampine
// tables, and CVODE's Adams method with fixed-point iteration. Every run integrates the whole
// job at RelTol 1e-3 to 1e-10 (AbsTol = RelTol / 100), samples the state at the reference's
// 0.1 h times from the method's own interpolation and measures the largest error relative to
// each state's range. After the timings a table compares the methods at matched achieved
// error: the cost of ours interpolated (log-log) to the error SUNDIALS reached.
#include <arkode/arkode_erkstep.h>
#include <benchmark/benchmark.h>
#include <cvode/cvode.h>
#include <nvector/nvector_serial.h>
#include <sundials/sundials_context.h>
#include <sunnonlinsol/sunnonlinsol_fixedpoint.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "context/simulation_context.h"
#include "model/equations.h"
#include "solvers/integrate.h"
#include "support/clock_data.h"

namespace {

using solvers::Vector;

// The clock job, with the context set up for it on first use.
const clock_data::ClockJob& job() {
  // The lambda runs once, when the static is initialised, so later calls only return the
  // reference. main calls job() before any benchmark, which keeps reading the data and setting up
  // the context out of the timings.
  static const clock_data::ClockJob& j = [&]() -> const clock_data::ClockJob& {
    const auto& c = clock_data::readJob("clock");
    clock_data::setUpContext(c);
    return c;
  }();
  return j;
}

// Largest error over the states at sample k, each scaled by its own range: a state with range 2
// that is off by 0.02 counts as 0.01. k indexes j.states, and y must hold as many values as j.y0.
double sampleError(std::size_t k, const double* y) {
  const clock_data::ClockJob& j = job();
  double e = 0;
  for (Eigen::Index i = 0; i < j.y0.size(); ++i) {
    e = std::max(e, std::abs(y[i] - j.states[k][i]) / j.range[i]);
  }
  return e;
}

struct Outcome {
  double error = 0;
  long nfev = 0;
  long steps = 0;
};

// One whole solve with our method. The tolerances follow the same rule as in runSundials, AbsTol =
// RelTol / 100, so at RelTol 1e-3 AbsTol is 1e-5.
Outcome runOurs(const char* method, double relTol) {
  const clock_data::ClockJob& j = job();
  solvers::Options o;
  o.RelTol = relTol;
  o.AbsTol = relTol / 100;
  o.sampleTimes = j.times;
  Outcome out;
  std::size_t k = 0;
  // k advances by one per call, so this relies on the samples arriving in the order of
  // sampleTimes. The error is computed inside the timed run, as it is for SUNDIALS.
  o.sampleFcn = [&](double, const Vector& y) {
    out.error = std::max(out.error, sampleError(k++, y.data()));
  };
  solvers::Rhs f = [](double t, const Vector& y, Vector& dy) { model::equations(t, y, dy); };
  auto r = solvers::solve(method, f, 0, 240, j.y0, o);
  // A run that stopped early or gave a different number of samples must not enter the table: its
  // error would cover only part of the job.
  if (!r.completed || k != j.times.size()) throw std::runtime_error(r.message);
  out.nfev = r.stats.nfev;
  out.steps = r.stats.steps;
  return out;
}

// The clock's right-hand side for SUNDIALS, through the same model::equations.
struct SunRhs {
  // Work vectors that carry the state between SUNDIALS' raw arrays and the Vector arguments of
  // model::equations. runSundials sizes both to n, and the copy loops in sunRhs take their bounds
  // from them.
  Vector y, dy;
};

// Callback for both CVODE and ERKStep; data is the SunRhs given as user data. Returning 0 tells
// the integrator that the evaluation succeeded.
int sunRhs(sunrealtype t, N_Vector y, N_Vector ydot, void* data) {
  auto* s = static_cast<SunRhs*>(data);
  const sunrealtype* yv = N_VGetArrayPointer(y);
  for (Eigen::Index i = 0; i < s->y.size(); ++i) s->y[i] = yv[i];
  model::equations(t, s->y, s->dy);
  sunrealtype* d = N_VGetArrayPointer(ydot);
  for (Eigen::Index i = 0; i < s->dy.size(); ++i) d[i] = s->dy[i];
  return 0;
}

enum class Sun { kDormandPrince, kBogackiShampine, kAdams };

// One whole solve with a SUNDIALS method, creation and release of its objects included, since
// measure times the full call.
Outcome runSundials(Sun which, double relTol) {
  const clock_data::ClockJob& j = job();
  const auto n = static_cast<sunindextype>(j.y0.size());
  SUNContext ctx = nullptr;
  SUNContext_Create(nullptr, &ctx);
  N_Vector y = N_VNew_Serial(n, ctx);
  for (sunindextype i = 0; i < n; ++i) NV_Ith_S(y, i) = j.y0[i];
  SunRhs data{Vector(n), Vector(n)};
  Outcome out;
  // Sample 0 is the initial state, so it is scored here and the integration loops start at k = 1.
  out.error = sampleError(0, N_VGetArrayPointer(y));
  sunrealtype t = 0;
  if (which == Sun::kAdams) {
    void* mem = CVodeCreate(CV_ADAMS, ctx);
    CVodeInit(mem, sunRhs, 0, y);
    CVodeSStolerances(mem, relTol, relTol / 100);
    CVodeSetUserData(mem, &data);
    // The limit applies to each call of CVode, that is, to each output time. It is raised far
    // above the library's default of 500 so that it does not end a run.
    CVodeSetMaxNumSteps(mem, 10000000);
    // CVODE uses Newton iteration unless told otherwise, and that would need a linear solver. The
    // 0 asks for plain fixed-point iteration without acceleration vectors.
    SUNNonlinearSolver nls = SUNNonlinSol_FixedPoint(y, 0, ctx);
    CVodeSetNonlinearSolver(mem, nls);
    for (std::size_t k = 1; k < j.times.size(); ++k) {
      // CV_NORMAL lets the solver step past the output time and interpolate back, so the sampling
      // does not dictate the step sizes. Only negative return values are failures.
      if (CVode(mem, j.times[k], y, &t, CV_NORMAL) < 0) throw std::runtime_error("CVode failed");
      out.error = std::max(out.error, sampleError(k, N_VGetArrayPointer(y)));
    }
    // The counters live in the solver's memory and have to be read before CVodeFree.
    CVodeGetNumRhsEvals(mem, &out.nfev);
    CVodeGetNumSteps(mem, &out.steps);
    SUNNonlinSolFree(nls);
    CVodeFree(&mem);
  } else {
    void* mem = ERKStepCreate(sunRhs, 0, y, ctx);
    // The digits in the table names are stages, embedded order and method order: 7_4_5 is a
    // seven-stage pair of orders 4 and 5.
    ERKStepSetTableNum(mem, which == Sun::kDormandPrince ? ARKODE_DORMAND_PRINCE_7_4_5
                                                         : ARKODE_BOGACKI_SHAMPINE_4_2_3);
    ERKStepSStolerances(mem, relTol, relTol / 100);
    ERKStepSetUserData(mem, &data);
    ERKStepSetMaxNumSteps(mem, 10000000);
    for (std::size_t k = 1; k < j.times.size(); ++k) {
      if (ERKStepEvolve(mem, j.times[k], y, &t, ARK_NORMAL) < 0) {
        throw std::runtime_error("ERKStepEvolve failed");
      }
      out.error = std::max(out.error, sampleError(k, N_VGetArrayPointer(y)));
    }
    ERKStepGetNumRhsEvals(mem, &out.nfev);
    ERKStepGetNumSteps(mem, &out.steps);
    ERKStepFree(&mem);
  }
  N_VDestroy(y);
  // The context goes last, because the vector and the solver objects were created from it.
  SUNContext_Free(&ctx);
  return out;
}

struct Point {
  double relTol;
  Outcome outcome;
  double seconds = 0;  // mean time of one whole run
};

// Curves by method name, filled by measure and read by printComparison. Within a curve the points
// stand in the order the benchmarks ran.
std::map<std::string, std::vector<Point>>& results() {
  static std::map<std::string, std::vector<Point>> r;
  return r;
}

// Ordered from loose to tight: costAt interpolates between neighbouring points, and measure
// recognises a repeated tolerance only at the end of the curve.
constexpr double kTols[] = {1e-3, 1e-4, 1e-5, 1e-6, 1e-7, 1e-8, 1e-9, 1e-10};

template <class Run>
void measure(benchmark::State& state, const std::string& name, double relTol, Run run) {
  Outcome out;
  double total = 0;
  long iterations = 0;
  for (auto _ : state) {
    // Timed by hand as well, because the comparison table needs the mean seconds per run. The
    // error and the counts are those of the last run.
    const auto t0 = std::chrono::steady_clock::now();
    out = run();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++iterations;
  }
  state.counters["error"] = out.error;
  state.counters["nfev"] = static_cast<double>(out.nfev);
  state.counters["steps"] = static_cast<double>(out.steps);
  // Google Benchmark calls this more than once while it settles the iteration count: keep the
  // last measurement of each tolerance.
  auto& curve = results()[name];
  if (!curve.empty() && curve.back().relTol == relTol) curve.pop_back();
  curve.push_back({relTol, out, total / static_cast<double>(iterations)});
}

void registerAll() {
  const std::pair<const char*, Sun> pairs[] = {
      {"ode45", Sun::kDormandPrince}, {"ode23", Sun::kBogackiShampine}, {"ode113", Sun::kAdams}};
  // Matched to pairs by index. These names are also the keys printComparison looks up, so a name
  // changed here alone would leave its rows out of the matched table.
  const char* sunNames[] = {"arkode_dp", "arkode_bs", "cvode_adams"};
  for (int m = 0; m < 3; ++m) {
    const char* ours = pairs[m].first;
    const Sun theirs = pairs[m].second;
    const std::string sunName = sunNames[m];
    for (double tol : kTols) {
      char label[32];
      // %g gives names such as ode45/0.001 and ode45/1e-05, which is what a benchmark filter has
      // to match.
      std::snprintf(label, sizeof label, "/%g", tol);
      benchmark::RegisterBenchmark(
          (std::string(ours) + label).c_str(),
          [=](benchmark::State& s) { measure(s, ours, tol, [=] { return runOurs(ours, tol); }); })
          ->Unit(benchmark::kMillisecond)
          ->MinTime(0.2);
      benchmark::RegisterBenchmark((sunName + label).c_str(),
                                   [=](benchmark::State& s) {
                                     measure(s, sunName, tol,
                                             [=] { return runSundials(theirs, tol); });
                                   })
          ->Unit(benchmark::kMillisecond)
          ->MinTime(0.2);
    }
  }
}

// Cost of `curve` at the achieved error e, interpolated linearly in log-log between the two
// runs whose errors bracket e; negative when e lies outside the curve's range.
double costAt(const std::vector<Point>& curve, double e, bool time) {
  for (std::size_t i = 1; i < curve.size(); ++i) {
    const double e0 = curve[i - 1].outcome.error, e1 = curve[i].outcome.error;
    // A positive product means both errors lie on the same side of e. An e equal to an endpoint is
    // accepted; equal errors are skipped because the log ratio below would be zero. The first
    // bracketing pair wins.
    if ((e0 - e) * (e1 - e) > 0 || e0 == e1) continue;
    const double c0 = time ? curve[i - 1].seconds : static_cast<double>(curve[i - 1].outcome.nfev);
    const double c1 = time ? curve[i].seconds : static_cast<double>(curve[i].outcome.nfev);
    // Example: errors 1e-3 and 1e-5 with costs 100 and 400, at e = 1e-4, give w = 0.5 and a cost
    // of 200.
    const double w = std::log(e / e0) / std::log(e1 / e0);
    return std::exp(std::log(c0) + w * std::log(c1 / c0));
  }
  return -1;
}

void printComparison() {
  const std::pair<const char*, const char*> pairs[] = {
      {"ode45", "arkode_dp"}, {"ode23", "arkode_bs"}, {"ode113", "cvode_adams"}};
  std::printf("\nRuns (error: largest over the 0.1 h samples of |y - reference| / range)\n");
  std::printf("%-12s %8s %10s %9s %8s %10s\n", "method", "RelTol", "error", "nfev", "steps", "ms");
  for (const auto& [name, curve] : results()) {
    for (const Point& p : curve) {
      std::printf("%-12s %8.0e %10.3e %9ld %8ld %10.3f\n", name.c_str(), p.relTol, p.outcome.error,
                  p.outcome.nfev, p.outcome.steps, 1e3 * p.seconds);
    }
  }
  std::printf("\nAt matched error: ours interpolated to the error the SUNDIALS run reached\n");
  std::printf("%-8s %-12s %8s %10s %10s %10s %8s %8s\n", "ours", "theirs", "RelTol", "error",
              "nfev ours", "nfev them", "ms ours", "ms them");
  for (const auto& [ours, theirs] : pairs) {
    // The lookup creates an empty curve for a method that was filtered out, and costAt then
    // returns -1. The reference stays valid when the next lookup inserts, as std::map does not
    // move its elements.
    const auto& a = results()[ours];
    for (const Point& p : results()[theirs]) {
      const double n = costAt(a, p.outcome.error, false), s = costAt(a, p.outcome.error, true);
      // Testing n is enough: both calls search the same errors for a bracket, so s is negative
      // exactly when n is. Dashes then stand for our cost.
      if (n < 0) {
        std::printf("%-8s %-12s %8.0e %10.3e %10s %10ld %8s %8.3f\n", ours, theirs, p.relTol,
                    p.outcome.error, "-", p.outcome.nfev, "-", 1e3 * p.seconds);
      } else {
        std::printf("%-8s %-12s %8.0e %10.3e %10.0f %10ld %8.3f %8.3f\n", ours, theirs, p.relTol,
                    p.outcome.error, n, p.outcome.nfev, 1e3 * s, 1e3 * p.seconds);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  job();
  registerAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printComparison();
  return 0;
}
