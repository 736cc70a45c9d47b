// The whole example job, process start to last file written, against its parts: the
// integration alone (the clock right-hand side, the recorder filling the tables), formatting the
// result tables, and writing them; and the 2400 h ode45 job against the same job run by another
// build of the program (VANTIK_REFERENCE_BUILD: its build folder), the two alternating in every
// iteration, with the ratios of their CPU and wall times printed at the end.
// Run: build/release/bench/bench_job_bench
//      VANTIK_REFERENCE_BUILD=/path/to/other/build bench_job_bench --benchmark_filter=Reference
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "child_times.h"
#include "context/simulation_context.h"
#include "driver/result_files.h"
#include "driver/write_data.h"
#include "model/equations.h"
#include "solvers/integrate.h"
#include "support/clock_data.h"

namespace fs = std::filesystem;

namespace {

const fs::path kData = fs::path(VANTIK_BENCH_DATA) / "clock";

fs::path freshDir() {
  static std::mt19937_64 rng(std::random_device{}());
  fs::path p = fs::temp_directory_path() / ("vantik_bench_" + std::to_string(rng()));
  fs::create_directories(p);
  return p;
}

void writeJob(const fs::path& dir, const std::string& method) {
  for (const char* f : {"Params.txt", "States.txt", "LD.txt", "clock.ops"}) {
    fs::copy_file(kData / f, dir / f, fs::copy_options::overwrite_existing);
  }
  std::ofstream(dir / "Settings.txt")
      << "solver=" << method << "\nrelt=1e-6\nabst=1e-8\nmaxStep=0.5\nrefine=1\n";
}

void runBinary(const fs::path& dir, const std::string& hours) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    execl(VANTIK_BINARY, VANTIK_BINARY, "clock", hours.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

std::string methodOf(const benchmark::State& state) {
  return std::string(solvers::kMethods.at(static_cast<std::size_t>(state.range(0))).keyword);
}

// Every method of the table, by its index, at two run lengths.
void methodsAndHours(benchmark::internal::Benchmark* b) {
  for (std::size_t m = 0; m < solvers::kMethods.size(); ++m) {
    for (long hours : {240, 2400}) b->Args({static_cast<long>(m), hours});
  }
}

// Process start to last file written.
void WholeJob(benchmark::State& state) {
  const std::string method = methodOf(state);
  const std::string hours = std::to_string(state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    fs::path dir = freshDir();
    writeJob(dir, method);
    state.ResumeTiming();
    runBinary(dir, hours);
    state.PauseTiming();
    if (fs::exists(dir / "ReturnMsg.txt")) state.SkipWithError("the job reported a failure");
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetLabel(method + " " + hours + " h");
}

// The other build's folder, or empty when VANTIK_REFERENCE_BUILD is not set.
std::string referenceBuild() {
  const char* dir = std::getenv("VANTIK_REFERENCE_BUILD");
  return dir ? dir : "";
}

// The 2400 h ode45 job, run by this build and by the reference build in turn; the files of the
// two must be the same bytes.
void AgainstReference(benchmark::State& state) {
  const std::string other = referenceBuild();
  if (other.empty()) {
    state.SkipWithError("set VANTIK_REFERENCE_BUILD to the build folder of the program to compare");
    return;
  }
  const std::string reference = (fs::path(other) / "vantik_03_b").string();
  ChildTimes ours, theirs;
  for (auto _ : state) {
    const fs::path a = freshDir(), b = freshDir();
    writeJob(a, "ode45");
    writeJob(b, "ode45");
    const ChildTimes x = timedChild({VANTIK_BINARY, "clock", "2400"}, a);
    const ChildTimes y = timedChild({reference, "clock", "2400"}, b);
    ours.cpu += x.cpu;
    ours.wall += x.wall;
    theirs.cpu += y.cpu;
    theirs.wall += y.wall;
    for (const char* f : {"Time.txt", "Data.txt", "LD.txt"}) {
      std::ifstream fa(a / f, std::ios::binary), fb(b / f, std::ios::binary);
      const std::string sa((std::istreambuf_iterator<char>(fa)), {});
      const std::string sb((std::istreambuf_iterator<char>(fb)), {});
      if (sa.empty() || sa != sb) state.SkipWithError("the two builds wrote different files");
    }
    fs::remove_all(a);
    fs::remove_all(b);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["cpu_ms"] = 1e3 * ours.cpu / n;
  state.counters["ref_cpu_ms"] = 1e3 * theirs.cpu / n;
  state.counters["wall_ms"] = 1e3 * ours.wall / n;
  state.counters["ref_wall_ms"] = 1e3 * theirs.wall / n;
  state.counters["cpu_ratio"] = ours.cpu / theirs.cpu;
  state.counters["wall_ratio"] = ours.wall / theirs.wall;
  state.SetLabel("ode45 2400 h, this build against " + reference);
}

// Prepares the context as the run sequence leaves it before the integration.
void prepareContext() {
  context::ctx() = context::SimulationContext{};
  clock_data::setUpContext(
      clock_data::readJob("clock"),
      {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 52, 56, 60, 64});
}

// The integration with the recorder filling the tables, as in the job, in-process.
void IntegrationAlone(benchmark::State& state) {
  const std::string method = methodOf(state);
  const double hours = static_cast<double>(state.range(1));
  const solvers::Vector& y0 = clock_data::readJob("clock").y0;
  solvers::Options o;
  o.RelTol = 1e-6;
  o.AbsTol = 1e-8;
  o.MaxStep = 0.5;
  solvers::Result r;
  for (auto _ : state) {
    prepareContext();
    auto& c = context::ctx();
    c.RESULTS.reset(0, 23);
    c.TIME_POINTS.reset(0, 1);
    c.LD_CYCLE.reset(0, 1);
    driver::Recorder rec;
    o.outputFcn = [&](double t, const solvers::Vector&, std::string_view flag) {
      return rec(t, flag);
    };
    r = solvers::solve(
        method,
        [](double t, const solvers::Vector& y, solvers::Vector& f) { model::equations(t, y, f); },
        0, hours, y0, o);
  }
  state.counters["rows"] = static_cast<double>(r.count);
  state.counters["steps"] = static_cast<double>(r.stats.steps);
  state.counters["failed"] = static_cast<double>(r.stats.failedSteps);
  state.counters["nfev"] = static_cast<double>(r.stats.nfev);
  state.SetLabel(method + " " + std::to_string(state.range(1)) + " h");
}

// Formatting and writing the result tables of a run of the given number of rows.
void WriteResults(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  context::Table data(rows, 23), time(rows, 1), ld(rows, 1);
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> u(0, 5);
  for (std::size_t r = 0; r < rows; ++r) {
    time.at(r, 0) = 0.5 * static_cast<double>(r);
    ld.at(r, 0) = r % 2;
    for (std::size_t k = 0; k < 23; ++k) data.at(r, k) = u(rng);
  }
  fs::path dir = freshDir();
  fs::path old = fs::current_path();
  fs::current_path(dir);
  for (auto _ : state) {
    driver::writeColumn("Time.txt", time);
    driver::writeMatrix("Data.txt", data);
    driver::writeMatrix("LD.txt", ld);
  }
  fs::current_path(old);
  fs::remove_all(dir);
  state.SetItemsProcessed(static_cast<long>(state.iterations()) * static_cast<long>(rows));
}

// Formatting alone: the same numbers into a string, nothing written.
void FormatResults(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  std::vector<double> values(rows * 25);
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> u(0, 5);
  for (auto& v : values) v = u(rng);
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (double v : values) {
      driver::appendFixed(out, v);
      out.push_back('\t');
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<long>(state.iterations()) * static_cast<long>(rows));
}

}  // namespace

BENCHMARK(WholeJob)->Apply(methodsAndHours)->Unit(benchmark::kMillisecond);
BENCHMARK(IntegrationAlone)->Apply(methodsAndHours)->Unit(benchmark::kMillisecond);
BENCHMARK(WriteResults)->Arg(2500)->Arg(25000)->Unit(benchmark::kMillisecond);
BENCHMARK(FormatResults)->Arg(2500)->Arg(25000)->Unit(benchmark::kMillisecond);
BENCHMARK(AgainstReference)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

namespace {

// Prints the ratios of the comparison with the reference build after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  std::vector<std::string> lines;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      const auto cpu = r.counters.find("cpu_ratio");
      const auto wall = r.counters.find("wall_ratio");
      if (cpu == r.counters.end() || wall == r.counters.end()) continue;
      char line[200];
      std::snprintf(line, sizeof line,
                    "2400 h ode45 job, this build / reference: CPU %.3f, wall %.3f (target <= 0.7)",
                    static_cast<double>(cpu->second), static_cast<double>(wall->second));
      lines.emplace_back(line);
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& line : reporter.lines) std::printf("%s\n", line.c_str());
  benchmark::Shutdown();
  return 0;
}
