// Breakpoints on against off: every method on both clock fixtures (240 h of light-dark 12:12,
// abst = relt / 100, maxStep 0.5, refine 1) at relt 1e-4 to 1e-10. Each case is one whole job
// of the program, timed from process start to exit; its counters are the steps, rejected steps
// and f evaluations of the same integration in-process, and its errors, read from the result
// files at digits=17, in units of the tolerance (max |e| / (abst + relt |y|)) against the
// piecewise reference, before the first switch and over the whole run. At the end a table
// pairs each case's on and off figures (the time there is the fastest run of the case). Run:
// build/release/bench/bench_forcing_bench
// (--benchmark_filter=clock/ode45 and the like pick cases).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>

#include "model/equations.h"
#include "solvers/integrate.h"
#include "solvers/methods.h"
#include "support/clock_data.h"
#include "support/job_files.h"
#include "support/piecewise_reference.h"
#include "surroundings/jumps.h"

namespace {

const char* kFixtures[] = {"clock", "clock-stiff"};
const double kRelTols[] = {1e-4, 1e-6, 1e-8, 1e-10};

struct Figures {
  double before = 0, whole = 0, seconds = 0;
  solvers::Stats stats;
};
// (fixture, method, relt, on) -> figures
std::map<std::tuple<std::string, std::string, double, bool>, Figures> g_figures;

solvers::Stats inProcessStats(const std::string& dir, const std::string& method, double relt,
                              bool on) {
  const auto& job = clock_data::readJob(dir);
  clock_data::setUpContext(job);
  solvers::Options o;
  o.RelTol = relt;
  o.AbsTol = relt / 100;
  o.MaxStep = 0.5;
  o.outputFcn = [](double, const solvers::Vector&, std::string_view) { return 0; };
  if (on) o.Breakpoints = surroundings::jumpTimes(0, 240);
  auto r = solvers::solve(
      method,
      [](double t, const solvers::Vector& y, solvers::Vector& f) { model::equations(t, y, f); }, 0,
      240, job.y0, o);
  return r.stats;
}

void Job(benchmark::State& state, std::string dir, std::string method, double relt, bool on) {
  Figures fig;
  {
    const auto r =
        job_files::runJob(VANTIK_BINARY, dir, job_files::clockSettings(method, relt, on));
    if (!r.returnMsg.empty()) {
      state.SkipWithError(r.returnMsg.c_str());
      return;
    }
    const auto ref = piecewise_reference::statesAt(dir, r.times);
    const double firstSwitch = piecewise_reference::switchTimes(clock_data::readJob(dir)).at(0);
    fig.before = piecewise_reference::toleranceUnits(r.times, r.states, ref, relt, relt / 100,
                                                     std::nextafter(firstSwitch, 0.0));
    fig.whole = piecewise_reference::toleranceUnits(r.times, r.states, ref, relt, relt / 100, 1e9);
  }
  fig.stats = inProcessStats(dir, method, relt, on);
  // The table takes the fastest run: on a shared machine the others carry noise of their own.
  fig.seconds = INFINITY;
  for (auto _ : state) {
    const auto r = job_files::runJob(VANTIK_BINARY, dir, job_files::clockSettings(method, relt, on),
                                     240, false);
    state.SetIterationTime(r.seconds);
    fig.seconds = std::min(fig.seconds, r.seconds);
  }
  const auto earlier = g_figures.find({dir, method, relt, on});  // an earlier repetition
  if (earlier != g_figures.end()) fig.seconds = std::min(fig.seconds, earlier->second.seconds);
  state.counters["before"] = fig.before;
  state.counters["whole"] = fig.whole;
  state.counters["steps"] = static_cast<double>(fig.stats.steps);
  state.counters["rejected"] = static_cast<double>(fig.stats.failedSteps);
  state.counters["nfev"] = static_cast<double>(fig.stats.nfev);
  state.counters["jacobians"] = static_cast<double>(fig.stats.njev);
  state.counters["LU"] = static_cast<double>(fig.stats.ndecomp);
  g_figures[{dir, method, relt, on}] = fig;
}

void printTable() {
  std::printf(
      "\n| fixture | method | relt | before | whole on | whole off | steps on/off | rejected "
      "on/off | nfev on/off | time on/off (ms) |\n|---|---|---|---|---|---|---|---|---|---|\n");
  for (const char* dir : kFixtures) {
    for (const auto& m : solvers::kMethods) {
      for (double relt : kRelTols) {
        const auto on = g_figures.find({dir, std::string(m.keyword), relt, true});
        const auto off = g_figures.find({dir, std::string(m.keyword), relt, false});
        if (on == g_figures.end() || off == g_figures.end()) continue;
        const Figures &a = on->second, &b = off->second;
        std::printf(
            "| %s | %s | %g | %.3g | %.3g | %.3g | %ld / %ld (%+.1f%%) | %ld / %ld | %ld / %ld "
            "(%+.1f%%) | %.1f / %.1f (%+.1f%%) |\n",
            dir, std::string(m.keyword).c_str(), relt, a.before, a.whole, b.whole, a.stats.steps,
            b.stats.steps, 100.0 * (a.stats.steps - b.stats.steps) / b.stats.steps,
            a.stats.failedSteps, b.stats.failedSteps, a.stats.nfev, b.stats.nfev,
            100.0 * (a.stats.nfev - b.stats.nfev) / b.stats.nfev, 1e3 * a.seconds, 1e3 * b.seconds,
            100.0 * (a.seconds - b.seconds) / b.seconds);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* dir : kFixtures) {
    for (const auto& m : solvers::kMethods) {
      for (double relt : kRelTols) {
        for (bool on : {true, false}) {
          char name[128];
          std::snprintf(name, sizeof name, "%s/%s/relt:%g/breakpoints:%s", dir,
                        std::string(m.keyword).c_str(), relt, on ? "on" : "off");
          benchmark::RegisterBenchmark(name, Job, std::string(dir), std::string(m.keyword), relt,
                                       on)
              ->UseManualTime()
              ->Unit(benchmark::kMillisecond);
        }
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printTable();
  return 0;
}
