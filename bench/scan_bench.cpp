// Scans: the worker pool against the harness users write without it (copy a job folder, start
// vantik_03_b in it, once per job), the pool on N threads against one, and the memory of a
// streamed design of 10^6 rows against one of 10^4. The ratios are printed at the end, from
// figures measured in this run.
// Run: build/release/bench/bench_scan_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>

#include "scan/csv.h"
#include "scan/design.h"
#include "scan/pool.h"
#include "scan/scan.h"

namespace fs = std::filesystem;

namespace {

const fs::path kData = fs::path(VANTIK_BENCH_DATA) / "clock";
const char* kFiles[] = {"Params.txt", "States.txt", "LD.txt", "Settings.txt", "clock.ops"};

fs::path freshDir() {
  static std::mt19937_64 rng(std::random_device{}());
  fs::path p = fs::temp_directory_path() / ("vantik_scan_bench_" + std::to_string(rng()));
  fs::create_directories(p);
  return p;
}

// A design of n rows of the 240 h example job, each with its own value of parameter 1.
void writeDesign(const fs::path& file, std::size_t n, const char* tmax) {
  std::ofstream d(file);
  d << "P1,tmax\n";
  for (std::size_t k = 0; k < n; ++k)
    d << 1.0 + 1e-6 * static_cast<double>(k) << "," << tmax << "\n";
}

// The harness without the library: per job, a fresh folder with copies of the inputs (the
// program deletes them), one process, the result files left to read.
void ProcessPerJob(benchmark::State& state) {
  for (auto _ : state) {
    const fs::path dir = freshDir();
    for (const char* f : kFiles) fs::copy_file(kData / f, dir / f);
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir.c_str()) != 0) _exit(127);
      execl(VANTIK_BINARY, VANTIK_BINARY, "clock", "240", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!fs::exists(dir / "Data.txt")) state.SkipWithError("vantik_03_b left no Data.txt");
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
}

// The scan on the pool: a design of 8 rows per thread, into a fresh results file.
void PoolScan(benchmark::State& state) {
  const auto threads = static_cast<unsigned>(state.range(0));
  const fs::path dir = freshDir();
  const std::size_t rows = 8 * threads;
  writeDesign(dir / "design.csv", rows, "240");
  scan::ScanOptions o;
  o.design = dir / "design.csv";
  o.templateDir = kData;
  o.out = dir / "results.csv";
  o.jobs = threads;
  o.measures = "all";
  o.progress = false;
  for (auto _ : state) {
    fs::remove(o.out);
    const scan::ScanSummary s = scan::runScan(o);
    if (s.ok != rows) state.SkipWithError("a job of the scan failed");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows));
  fs::remove_all(dir);
}

long peakRssKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// A design streamed through the reader, the pool and the row formatting (rows of 0.01 h jobs,
// so that 10^6 of them take seconds): the peak resident memory must not grow with the rows.
void StreamedDesign(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const fs::path dir = freshDir();
  writeDesign(dir / "design.csv", n, "0.01");
  scan::ScanOptions o;
  o.design = dir / "design.csv";
  o.templateDir = kData;
  o.out = dir / "results.csv";
  const scan::ScanPlan plan = scan::planScan(o);
  std::size_t bytes = 0;
  for (auto _ : state) {
    scan::DesignReader reader(o.design);
    scan::DesignRow row;
    std::map<std::size_t, std::vector<std::string>> cells;  // of the rows given out
    std::mutex cellsMutex;  // next and done run under different locks of the pool
    const scan::NextJob next = [&]() -> std::optional<driver::Job> {
      if (!reader.next(row)) return std::nullopt;
      std::lock_guard lock(cellsMutex);
      cells.emplace(row.row - 1, row.cells);
      return scan::applyRow(plan.base, plan.columns, row, o.design);
    };
    scan::PoolOptions po;
    po.threads = 6;
    scan::runPool(
        next,
        [&](std::size_t index, driver::Result& r) {
          std::lock_guard lock(cellsMutex);
          auto it = cells.find(index);
          bytes += scan::formatRow(index + 1, it->second, r, plan).size();
          cells.erase(it);
        },
        po);
  }
  state.counters["peak_rss_MB"] = static_cast<double>(peakRssKb()) / 1024;
  state.counters["csv_MB"] =
      static_cast<double>(bytes) / 1e6 / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
  fs::remove_all(dir);
}

BENCHMARK(ProcessPerJob)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(PoolScan)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(static_cast<int>(scan::coreCount()))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);
BENCHMARK(StreamedDesign)
    ->Arg(10000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// Keeps each run's jobs per second for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  std::map<std::string, double> rate;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      const auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rate[r.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto get = [&](const std::string& name) {
    const auto it = reporter.rate.find(name);
    return it == reporter.rate.end() ? 0.0 : it->second;
  };
  const double process = get("ProcessPerJob/min_time:1.000/real_time");
  const double one = get("PoolScan/threads:1/min_time:1.000/real_time");
  if (process > 0 && one > 0) {
    std::printf("pool on 1 thread / process per job: %.2f (expected >= 1.3)\n", one / process);
  }
  for (const auto& [name, rate] : reporter.rate) {
    const auto at = name.find("threads:");
    if (one <= 0 || at == std::string::npos) continue;
    const int n = std::stoi(name.substr(at + 8));
    if (n > 1) {
      std::printf("pool on %d threads / 1 thread: %.2f = %.2f x %d (expected >= 0.8 x %d)\n", n,
                  rate / one, rate / one / n, n, n);
    }
  }
  benchmark::Shutdown();
  return 0;
}
