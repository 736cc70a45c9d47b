// Scans: the worker pool against the harness users write without it (copy a job folder, start
// vantik_03_b in it, once per job), the pool on N threads against one, the memory of a
// streamed design of 10^6 rows against one of 10^4, and the CPU time per job of `vantik scan`
// of 10^4 rows on 8 threads against the same scan by another build of the program
// (VANTIK_REFERENCE_BUILD: its build folder), the two run one after the other. The ratios are
// printed at the end, from figures measured in this run.
// Run: build/release/bench/bench_scan_bench [--benchmark_filter=...]
//      VANTIK_REFERENCE_BUILD=/path/to/other/build bench_scan_bench --benchmark_filter=Reference
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>

#include "child_times.h"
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

// CPU seconds (user and system) and wall seconds of `vantik scan` of the design on 8 threads.
ChildTimes timedScan(const std::string& binary, const fs::path& design, const fs::path& out) {
  return timedChild({binary, "scan", "--job", kData.string(), "--out", out.string(), "-j", "8",
                     "-q", design.string()});
}

// The result rows of a scan's CSV file, without its header (the column names may differ
// between builds).
std::string resultRows(const fs::path& csv) {
  std::ifstream in(csv, std::ios::binary);
  std::string header;
  std::getline(in, header);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A scan of range(0) rows of the 240 h job on 8 threads by this build and by the reference
// build: CPU time per job, and the ratio. The result rows of the two must be the same bytes.
void ScanAgainstReference(benchmark::State& state) {
  const char* other = std::getenv("VANTIK_REFERENCE_BUILD");
  if (!other) {
    state.SkipWithError("set VANTIK_REFERENCE_BUILD to the build folder of the program to compare");
    return;
  }
  const auto rows = static_cast<std::size_t>(state.range(0));
  const std::string ours = (fs::path(VANTIK_BINARY).parent_path() / "vantik").string();
  const std::string theirs = (fs::path(other) / "vantik").string();
  const fs::path dir = freshDir();
  writeDesign(dir / "design.csv", rows, "240");
  ChildTimes a, b;
  for (auto _ : state) {
    fs::remove(dir / "ours.csv");
    fs::remove(dir / "theirs.csv");
    const ChildTimes x = timedScan(ours, dir / "design.csv", dir / "ours.csv");
    const ChildTimes y = timedScan(theirs, dir / "design.csv", dir / "theirs.csv");
    a.cpu += x.cpu;
    a.wall += x.wall;
    b.cpu += y.cpu;
    b.wall += y.wall;
    const std::string mine = resultRows(dir / "ours.csv");
    if (mine.empty() || mine != resultRows(dir / "theirs.csv")) {
      state.SkipWithError("the two builds' scans gave different rows");
    }
  }
  const double jobs = static_cast<double>(state.iterations()) * static_cast<double>(rows);
  state.counters["cpu_ms_per_job"] = 1e3 * a.cpu / jobs;
  state.counters["ref_cpu_ms_per_job"] = 1e3 * b.cpu / jobs;
  state.counters["cpu_ratio"] = a.cpu / b.cpu;
  state.counters["wall_ratio"] = a.wall / b.wall;
  state.SetLabel("vantik scan on 8 threads, this build against " + theirs);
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
BENCHMARK(ScanAgainstReference)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// Keeps each run's jobs per second for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  std::map<std::string, double> rate;
  std::vector<std::string> lines;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      const auto cpu = r.counters.find("cpu_ratio");
      const auto wall = r.counters.find("wall_ratio");
      if (cpu != r.counters.end() && wall != r.counters.end()) {
        char line[200];
        std::snprintf(line, sizeof line,
                      "scan of 10^4 jobs on 8 threads, this build / reference: CPU per job %.3f, "
                      "wall %.3f (target <= 0.55)",
                      static_cast<double>(cpu->second), static_cast<double>(wall->second));
        lines.emplace_back(line);
      }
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
  for (const auto& line : reporter.lines) std::printf("%s\n", line.c_str());
  benchmark::Shutdown();
  return 0;
}
