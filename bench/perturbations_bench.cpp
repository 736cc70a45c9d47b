// State perturbations at scale: a .stpt of 1e4, 1e5 and 1e6 records at distinct ascending times,
// matched to the spans by the schedule (parse, cut into spans, apply at every span start) and
// run whole through the program. Both must scale linearly with the records; the scan of every
// record at every span start (state_t in a loop, the former way) is measured beside them on the
// smaller files. Run: build/release/bench/bench_perturbations_bench
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "context/simulation_context.h"
#include "inputs/readers.h"
#include "surroundings/perturbations.h"

namespace fs = std::filesystem;

namespace {

// n records of state 1 at times 24 k / n, each multiplying it by 1 (the solution is unchanged).
std::string stptText(std::size_t n) {
  std::string text;
  char buf[64];
  for (std::size_t k = 1; k <= n; ++k) {
    std::snprintf(buf, sizeof buf, "1 %.17g 1 f\n", 24.0 * static_cast<double>(k) / n);
    text += buf;
  }
  return text;
}

void ScheduleOverSpans(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::string text = stptText(n);
  const std::vector<double> y(23, 1.0);
  for (auto _ : state) {
    auto& c = context::ctx();
    c.STATE_PET = inputs::parseStatePerturbations(text, "clock.stpt", 23);
    const inputs::Timespans spans = inputs::cutTimespans(c.STATE_PET, 24);
    const surroundings::StateSchedule schedule(c.STATE_PET);
    double sum = 0;
    for (const auto& s : spans) sum += schedule.apply(y, s[0])[0];
    benchmark::DoNotOptimize(sum);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(ScheduleOverSpans)
    ->RangeMultiplier(10)
    ->Range(10000, 1000000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

void ScanEveryRecordAtEverySpan(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  auto& c = context::ctx();
  c.STATE_PET = inputs::parseStatePerturbations(stptText(n), "clock.stpt", 23);
  const inputs::Timespans spans = inputs::cutTimespans(c.STATE_PET, 24);
  const std::vector<double> y(23, 1.0);
  for (auto _ : state) {
    double sum = 0;
    for (const auto& s : spans) sum += surroundings::state_t(y, s[0])[0];
    benchmark::DoNotOptimize(sum);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(ScanEveryRecordAtEverySpan)
    ->RangeMultiplier(10)
    ->Range(10000, 100000)
    ->Unit(benchmark::kMillisecond);

// The clock job over one day with the .stpt, process start to last file written.
void WholeRunWithStpt(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const fs::path data = fs::path(VANTIK_BENCH_DATA) / "clock";
  const fs::path dir =
      fs::temp_directory_path() / ("vantik_bench_stpt_" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  const std::string text = stptText(n);
  for (auto _ : state) {
    state.PauseTiming();
    for (const char* f : {"Params.txt", "States.txt", "LD.txt", "Settings.txt"}) {
      fs::copy_file(data / f, dir / f, fs::copy_options::overwrite_existing);
    }
    std::ofstream(dir / "clock.ops") << "1\n";
    std::ofstream(dir / "clock.stpt") << text;
    state.ResumeTiming();
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir.c_str()) != 0) _exit(127);
      execl(VANTIK_BINARY, VANTIK_BINARY, "clock", "24", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (fs::exists(dir / "ReturnMsg.txt") || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the run failed");
    }
  }
  fs::remove_all(dir);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(WholeRunWithStpt)
    ->RangeMultiplier(10)
    ->Range(10000, 1000000)
    ->Complexity(benchmark::oN)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
