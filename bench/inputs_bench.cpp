// Speed of the input readers on large files (a Params.txt of a million numbers, read by the
// parser alone and by the whole model-files step from a working directory) and of the
// lookups that run at every right-hand-side evaluation.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "context/simulation_context.h"
#include "inputs/readers.h"
#include "inputs/steps.h"
#include "surroundings/perturbations.h"
#include "surroundings/schedules.h"

namespace {

/// A Params.txt text of n numbers of the usual form, one per line.
std::string millionNumbers(std::size_t n) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> value(-1e3, 1e3);
  std::string text;
  text.reserve(n * 22);
  char buf[32];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%.15g\n", value(gen));
    text += buf;
  }
  return text;
}

const std::string& paramsText() {
  static const std::string text = millionNumbers(1000000);
  return text;
}

void BM_ParseMillionNumbers(benchmark::State& state) {
  const std::string& text = paramsText();
  for (auto _ : state) {
    auto numbers = inputs::parseNumbers(text);
    benchmark::DoNotOptimize(numbers.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseMillionNumbers)->Unit(benchmark::kMillisecond);

/// The whole model-files step on a million-number Params.txt: open, read, parse, close and
/// delete, in a working directory of its own. Writing the files is not timed.
void BM_ModelFilesStepMillionParams(benchmark::State& state) {
  const std::string& text = paramsText();
  char dirTemplate[] = "/tmp/vantik_bench_XXXXXX";
  const char* dir = mkdtemp(dirTemplate);
  if (!dir) {
    state.SkipWithError("cannot make a temporary directory");
    return;
  }
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  std::ofstream("clock.ops") << "1 2 3\n";
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream("Params.txt", std::ios::binary) << text;
    std::ofstream("States.txt") << "1 2 3\n";
    state.ResumeTiming();
    auto states = inputs::modelFilesStep("clock");
    benchmark::DoNotOptimize(states.data());
  }
  if (context::ctx().PARAM_VALS.size() != 1000000) state.SkipWithError("wrong count read");
  std::filesystem::current_path(old);
  std::filesystem::remove_all(dir);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ModelFilesStepMillionParams)->Unit(benchmark::kMillisecond);

/// LD at times that creep forward and sometimes step back, as the solvers call it.
void BM_LDLookup(benchmark::State& state) {
  auto& c = context::ctx();
  c.LD_DEF.reset(0, 2);
  for (int day = 0; day < 20; ++day) {
    c.LD_DEF.appendRow(std::vector<double>{24.0 * day, 1});
    c.LD_DEF.appendRow(std::vector<double>{24.0 * day + 12, 0});
  }
  c.HAS_LD = 1;
  std::vector<double> val;
  double t = 0;
  for (auto _ : state) {
    t += 0.05;
    if (t > 480) t = 0;
    surroundings::LD(t, val);
    surroundings::LD(t - 0.02, val);  // a rejected step's retry
    benchmark::DoNotOptimize(val.data());
  }
}
BENCHMARK(BM_LDLookup);

/// param_t on 103 parameters with three records, reusing P.
void BM_ParamT(benchmark::State& state) {
  auto& c = context::ctx();
  c.PARAM_VALS.assign(103, 1.0);
  c.PARAM_PET = {{7, 10, 20, 2, 'f'}, {3, 0, -1, 0.5, 'a'}, {7, 5, 6, 1, '+'}};
  std::vector<double> P(103);
  double t = 0;
  for (auto _ : state) {
    t = t > 30 ? 0 : t + 0.01;
    surroundings::param_t(t, P);
    benchmark::DoNotOptimize(P.data());
  }
}
BENCHMARK(BM_ParamT);

}  // namespace

BENCHMARK_MAIN();
