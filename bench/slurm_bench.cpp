// A scan through Slurm on the private four-node cluster of scripts/slurm.sh against the local
// pool on the same cores: the same design, the plan Slurm chooses by default (no --chunks), the
// wall time from submission to the merged output. Each runs the user program as a user would.
// The ratio Slurm / pool is printed at the end (the aim is at most 1.15).
// Beside the wall times it gives the CPU time per row of each side (the pool's process, the
// array tasks' own accounts in their logs): other work on the machine slows both, and the CPU
// time per row shows what each side spent.
// It needs root on Debian (it starts and stops a cluster of its own) and is skipped, saying
// why, elsewhere. Interrupted or killed, it still stops its cluster: a guard process in a
// session of its own waits for the benchmark to end and then stops the cluster and removes the
// benchmark's folder, and each scan runs with SIGTERM as its parent-death signal.
// Rows: VANTIK_BENCH_ROWS (default 100000).
// Run: build/release/bench/bench_slurm_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "scan/slurm.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

const fs::path kData = fs::path(VANTIK_BENCH_DATA) / "clock";
const fs::path kScript =
    fs::path(VANTIK_BENCH_DATA).parent_path().parent_path() / "scripts" / "slurm.sh";

std::size_t rows() {
  const char* r = std::getenv("VANTIK_BENCH_ROWS");
  return r && std::atol(r) > 0 ? static_cast<std::size_t>(std::atol(r)) : 100000;
}

// Starts, in a session of its own (so that a Ctrl-C or a timeout's signal does not reach it),
// a shell that waits for this process to end, then stops the cluster and removes the folder.
void startGuard(const fs::path& dir) {
  const std::string script = "while kill -0 " + std::to_string(::getpid()) +
                             " 2>/dev/null; do sleep 1; done; " +
                             scan::shellQuote(kScript.string()) + " stop >/dev/null 2>&1; rm -rf " +
                             scan::shellQuote(dir.string());
  std::vector<std::string> argv = {"/bin/bash", "-c", script};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_RDWR, 0);
  pid_t pid = 0;
  posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
}

double childCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// The CPU seconds the array tasks report in their logs ("..., 12.34 s of CPU").
double tasksCpuSeconds(const fs::path& logs) {
  static const std::regex cpu(R"(([0-9.]+) s of CPU)");
  double total = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(logs, ec)) {
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      if (std::regex_search(line, m, cpu)) total += std::stod(m[1]);
    }
  }
  return total;
}

// The cluster of this run, with the folder, design and template the two scans share.
struct Bench {
  fs::path dir = fs::temp_directory_path() / ("vantik_slurm_bench_" + std::to_string(::getpid()));
  std::string skip;   ///< why the benchmark cannot run, or ""
  unsigned cpus = 0;  ///< the cluster's CPUs, which the pool is given too
  double poolSeconds = 0, slurmSeconds = 0, poolCpu = 0, slurmCpu = 0;
  std::string poolFile, slurmFile;

  Bench() {
    if (::geteuid() != 0) {
      skip = "the private Slurm cluster needs root";
      return;
    }
    fs::create_directories(dir / "tmpl");
    for (const auto& e : fs::directory_iterator(kData)) {
      if (e.is_regular_file()) fs::copy_file(e.path(), dir / "tmpl" / e.path().filename());
    }
    std::ofstream d(dir / "design.csv");
    d << "P1,tmax\n";
    for (std::size_t k = 0; k < rows(); ++k) d << 1.0 + 1e-6 * static_cast<double>(k) << ",240\n";
    d.close();
    setenv("VANTIK_SLURM_DIR", (dir / "cluster").c_str(), 1);
    setenv("VANTIK_SLURM_PORT", std::to_string(30000 + 8 * (::getpid() % 1000)).c_str(), 1);
    setenv("SLURM_CONF", (dir / "cluster" / "slurm.conf").c_str(), 1);
    startGuard(dir);
    const auto s = scan::runProcess({kScript.string(), "start", "--nodes", "4"});
    if (s.status != 0) {
      skip = "the private Slurm cluster did not start: " + s.err;
      return;
    }
    const auto i = scan::runProcess({"sinfo", "--noheader", "--format=%C"});
    // A/I/O/T: allocated, idle, other, total.
    const auto slash = i.out.rfind('/');
    cpus = slash == std::string::npos ? 0 : static_cast<unsigned>(std::atoi(&i.out[slash + 1]));
    if (cpus == 0) skip = "sinfo names no CPUs: " + i.out + i.err;
  }
  ~Bench() {
    if (fs::exists(dir / "cluster")) scan::runProcess({kScript.string(), "stop"});
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::vector<std::string> scanArgs(const fs::path& out) const {
    // The scan ends with this benchmark, however it ends.
    return {"setpriv",   "--pdeathsig",
            "TERM",      VANTIK_USER_BINARY,
            "scan",      (dir / "design.csv").string(),
            "--job",     (dir / "tmpl").string(),
            "--out",     out.string(),
            "--measure", "all",
            "--quiet"};
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The machine's load over the last minute: other work slows both sides.
double load() {
  double l[1] = {0};
  return ::getloadavg(l, 1) == 1 ? l[0] : 0;
}

double timed(benchmark::State& state, const std::vector<std::string>& argv) {
  state.counters["load"] = load();
  const auto t0 = std::chrono::steady_clock::now();
  const auto p = scan::runProcess(argv);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (p.status != 0) state.SkipWithError(("the scan failed: " + p.err).c_str());
  state.SetIterationTime(s);
  return s;
}

void LocalPool(benchmark::State& state) {
  Bench& b = bench();
  if (!b.skip.empty()) {
    state.SkipWithError(("Slurm comparison not run: " + b.skip).c_str());
    return;
  }
  for (auto _ : state) {
    const fs::path out = b.dir / "pool.csv";
    auto argv = b.scanArgs(out);
    argv.insert(argv.end(), {"--jobs", std::to_string(b.cpus)});
    const double cpu0 = childCpuSeconds();
    b.poolSeconds = timed(state, argv);
    b.poolCpu = childCpuSeconds() - cpu0;
    b.poolFile = readAll(out);
    fs::remove(out);
  }
  state.counters["rows"] = static_cast<double>(rows());
  state.counters["cores"] = b.cpus;
}

void ThroughSlurm(benchmark::State& state) {
  Bench& b = bench();
  if (!b.skip.empty()) {
    state.SkipWithError(("Slurm comparison not run: " + b.skip).c_str());
    return;
  }
  for (auto _ : state) {
    const fs::path out = b.dir / "slurm.csv", scanDir = b.dir / "scan";
    auto argv = b.scanArgs(out);
    argv.insert(argv.end(), {"--slurm", "--wait", "--scan-dir", scanDir.string()});
    b.slurmSeconds = timed(state, argv);
    b.slurmFile = readAll(out);
    b.slurmCpu = tasksCpuSeconds(scanDir / "logs");
    state.counters["chunks"] = static_cast<double>(
        std::distance(fs::directory_iterator(scanDir / "chunks"), fs::directory_iterator()));
    if (!b.poolFile.empty() && b.slurmFile != b.poolFile)
      state.SkipWithError("the merged output is not the pool's");
    state.PauseTiming();
    fs::remove(out);
    fs::remove_all(scanDir);
    state.ResumeTiming();
  }
  state.counters["rows"] = static_cast<double>(rows());
  state.counters["cores"] = b.cpus;
}

BENCHMARK(LocalPool)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(ThroughSlurm)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  Bench& b = bench();
  if (b.poolSeconds > 0 && b.slurmSeconds > 0) {
    std::printf(
        "%zu rows on %u cores: pool %.1f s, Slurm %.1f s, Slurm / pool = %.3f (aim: at "
        "most 1.15); CPU per row: pool %.2f ms, Slurm tasks %.2f ms; merged output %s the "
        "pool's\n",
        rows(), b.cpus, b.poolSeconds, b.slurmSeconds, b.slurmSeconds / b.poolSeconds,
        1e3 * b.poolCpu / static_cast<double>(rows()),
        1e3 * b.slurmCpu / static_cast<double>(rows()),
        b.slurmFile == b.poolFile ? "byte for byte" : "NOT");
  }
  benchmark::Shutdown();
  return 0;
}
