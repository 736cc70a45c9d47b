// A scan through Slurm on the private four-node cluster of scripts/slurm.sh against the local
// pool on the same cores: the same design, the plan Slurm chooses by default (no --chunks), the
// wall time from submission to the merged output. Each runs the user program as a user would.
// The ratio Slurm / pool is printed at the end (the aim is at most 1.15).
// It needs root on Debian (it starts and stops a cluster of its own) and is skipped, saying
// why, elsewhere. Rows: VANTIK_BENCH_ROWS (default 100000).
// Run: build/release/bench/bench_slurm_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "scan/slurm.h"

namespace fs = std::filesystem;

namespace {

const fs::path kData = fs::path(VANTIK_BENCH_DATA) / "clock";
const fs::path kScript =
    fs::path(VANTIK_BENCH_DATA).parent_path().parent_path() / "scripts" / "slurm.sh";

std::size_t rows() {
  const char* r = std::getenv("VANTIK_BENCH_ROWS");
  return r && std::atol(r) > 0 ? static_cast<std::size_t>(std::atol(r)) : 100000;
}

// The cluster of this run, with the folder, design and template the two scans share.
struct Bench {
  fs::path dir = fs::temp_directory_path() / ("vantik_slurm_bench_" + std::to_string(::getpid()));
  std::string skip;   ///< why the benchmark cannot run, or ""
  unsigned cpus = 0;  ///< the cluster's CPUs, which the pool is given too
  double poolSeconds = 0, slurmSeconds = 0;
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
    return {VANTIK_USER_BINARY,
            "scan",
            (dir / "design.csv").string(),
            "--job",
            (dir / "tmpl").string(),
            "--out",
            out.string(),
            "--measure",
            "all",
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

double timed(benchmark::State& state, const std::vector<std::string>& argv) {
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
    b.poolSeconds = timed(state, argv);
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
        "most 1.15); merged output %s the pool's\n",
        rows(), b.cpus, b.poolSeconds, b.slurmSeconds, b.slurmSeconds / b.poolSeconds,
        b.slurmFile == b.poolFile ? "byte for byte" : "NOT");
  }
  benchmark::Shutdown();
  return 0;
}
