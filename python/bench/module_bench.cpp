// The Python module against the library it wraps, in one process: a run of the example job
// through `vantik.Job.run` (an embedded interpreter) against `driver::runJob`, and a scan
// through `vantik.scan` against `scan::runScan` on the same threads. Compare the pairs' times
// (Module over Cpp). Run: build/release/python/bench_module
#include <benchmark/benchmark.h>
#include <pybind11/embed.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "driver/job.h"
#include "scan/scan.h"

namespace py = pybind11;
namespace fs = std::filesystem;

namespace {

const fs::path kJob = fs::path(VANTIK_BENCH_DATA) / "clock";

// The interpreter is a static declared before the module handle, so it starts first and, as
// statics are destroyed in reverse order, the handle is released while the interpreter still
// lives. The package folder has to be on sys.path before the import. Callers fetch the module
// ahead of their timed loop, which keeps start-up and import out of the figures.
py::module_& vantik() {
  static py::scoped_interpreter interpreter;
  static py::module_ m = [] {
    py::module_::import("sys").attr("path").attr("insert")(0, VANTIK_PYTHON_PACKAGE_DIR);
    return py::module_::import("vantik");
  }();
  return m;
}

// The job is read once, outside the timed loop; the benchmark's argument is the run's end time in
// hours, so 240 is ten days of 24 hours.
void BM_RunCpp(benchmark::State& state) {
  const driver::Job job = driver::jobFromFolder(kJob, "", static_cast<double>(state.range(0)));
  for (auto _ : state) {
    driver::Result r = driver::runJob(job);
    benchmark::DoNotOptimize(r.rows());
  }
}
BENCHMARK(BM_RunCpp)->Arg(240)->Arg(2400)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RunModule(benchmark::State& state) {
  py::module_& v = vantik();
  py::object job = v.attr("Job").attr("from_folder")(kJob.string());
  const double hours = static_cast<double>(state.range(0));
  for (auto _ : state) {
    py::object res = job.attr("run")(hours);
    benchmark::DoNotOptimize(res.ptr());
  }
}
BENCHMARK(BM_RunModule)->Arg(240)->Arg(2400)->Unit(benchmark::kMillisecond)->UseRealTime();

// The run and its DataFrame (named columns, indexed by time).
void BM_RunModuleToPandas(benchmark::State& state) {
  // Timed as BM_RunModule is, plus the conversion; the difference between the two is the price of
  // the DataFrame.
  py::module_& v = vantik();
  py::object job = v.attr("Job").attr("from_folder")(kJob.string());
  const double hours = static_cast<double>(state.range(0));
  for (auto _ : state) {
    py::object df = job.attr("run")(hours).attr("to_pandas")();
    benchmark::DoNotOptimize(df.ptr());
  }
}
BENCHMARK(BM_RunModuleToPandas)->Arg(240)->Arg(2400)->Unit(benchmark::kMillisecond)->UseRealTime();

// A design of `rows` rows changing P1.
fs::path design(long rows) {
  // The row count is part of the name, so designs of different sizes do not overwrite each other.
  const fs::path file = fs::temp_directory_path() / ("vantik_bench_design_" + std::to_string(rows));
  std::ofstream out(file);
  out << "P1\n";
  // With 400 rows the values climb from 0.9 at k = 0 to 0.9 + 0.3 * 399 / 400 = 1.19925 at k =
  // 399.
  for (long k = 0; k < rows; ++k)
    out << 0.9 + 0.3 * static_cast<double>(k) / static_cast<double>(rows) << "\n";
  return file;
}

void BM_ScanCpp(benchmark::State& state) {
  const fs::path d = design(state.range(0));
  const fs::path out = fs::temp_directory_path() / "vantik_bench_scan.csv";
  for (auto _ : state) {
    // Each iteration starts without the table of the one before; the removal is inside the timed
    // part.
    fs::remove(out);
    scan::ScanOptions o;
    o.design = d;
    o.templateDir = kJob;
    o.out = out;
    o.tmax = 240;
    o.jobs = static_cast<unsigned>(state.range(1));
    o.measures = "max";
    o.progress = false;
    benchmark::DoNotOptimize(scan::runScan(o).written);
  }
  // Counts design rows as items, so the report also shows rows per second.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
// 400 rows on 4 threads; real time is used because the main thread's CPU time would miss work done
// on other threads.
BENCHMARK(BM_ScanCpp)->Args({400, 4})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScanModule(benchmark::State& state) {
  py::module_& v = vantik();
  py::object job = v.attr("Job").attr("from_folder")(kJob.string());
  // The frame is read before the timed loop, whereas BM_ScanCpp hands over the path of the design
  // file.
  py::object frame =
      py::module_::import("pandas").attr("read_csv")(design(state.range(0)).string());
  for (auto _ : state) {
    py::object df = v.attr("scan")(job, frame, py::arg("tmax") = 240, py::arg("measures") = "max",
                                   py::arg("jobs") = state.range(1));
    benchmark::DoNotOptimize(df.ptr());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ScanModule)->Args({400, 4})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
