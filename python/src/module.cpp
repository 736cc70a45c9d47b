// The Python module's core: jobs as values, runs, scans, orbits, phase response curves and
// rhythm measures, over the same library calls the vantik program makes, so that both give
// the same numbers. Every analysis runs with its own simulation context bound to the calling
// thread, one at a time, and without the interpreter's lock.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "analysis/orbit_analysis.h"
#include "analysis/report.h"
#include "analysis/run_rhythm.h"
#include "app/analysis_options.h"
#include "app/tidy_run.h"
#include "context/simulation_context.h"
#include "driver/job.h"
#include "maps/clock_branch.h"
#include "maps/entrainment_map.h"
#include "maps/forced_branch.h"
#include "maps/jetlag.h"
#include "maps/parameters.h"
#include "maps/sensitivity.h"
#include "model/layout.h"
#include "model/names.h"
#include "protocols/light.h"
#include "scan/scan.h"

namespace py = pybind11;
namespace fs = std::filesystem;

namespace {

// A scratch folder removed with its content at the end.
class Scratch {
 public:
  // create_directory returns false when the folder already exists, so a name that is taken leads
  // to another draw, up to 100 times; other failures throw from the call itself. A constructed
  // object therefore owns a folder it has made.
  Scratch() {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
      m_path = fs::temp_directory_path() / ("vantik-py-" + std::to_string(rd()));
      if (fs::create_directory(m_path)) return;
    }
    throw std::runtime_error("Cannot create a scratch folder under " +
                             fs::temp_directory_path().string() + ".");
  }
  // The error_code overload is used so that a failed removal does not throw out of a destructor,
  // which would end the program during stack unwinding.
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(m_path, ec);
  }
  // A copy would remove the same folder a second time, and would take it away while the other
  // object still uses it.
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
};

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, the
// same as an empty file.
std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The analyses use the simulation context of the calling thread; they run one at a time, each
// on a context of its own.
std::mutex& analysisMutex() {
  // A function-local static is set up on first use, and the language makes that first call
  // thread-safe.
  static std::mutex m;
  return m;
}

// A job with the names of its folder.
struct PyJob {
  driver::Job job;
  model::Names names;
  std::string namesText;  // the folder's names file, kept so the job travels whole
  // Reported through the `folder` property only; the analyses work on a scratch copy written from
  // `job`, so edits made in memory count and this folder is not read again.
  std::string folder;

  // The job as the files of a job folder, by name.
  std::map<std::string, std::string> files() const {
    // Goes through real files so that the text is what writeJobFolder gives: write the folder,
    // read each entry back, drop the folder on return. The resulting map is what jobFromFiles
    // takes to build the job again.
    Scratch s;
    app::writeJobFolder(job, s.path());
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(s.path())) {
      out[e.path().filename().string()] = readText(e.path());
    }
    // Set after the loop, so the kept text replaces an entry of the same name. An empty or absent
    // names file adds nothing.
    if (!namesText.empty()) out[job.model + ".names"] = namesText;
    return out;
  }
};

void writeFiles(const std::map<std::string, std::string>& files, const fs::path& dir) {
  for (const auto& [name, text] : files) {
    // A slash could lead into another folder, and both "." and ".." begin with a dot, so such
    // names are refused. The map is written in name order, hence files that come before a refused
    // name are already in dir when this throws.
    if (name.find('/') != std::string::npos || name.empty() || name[0] == '.') {
      throw std::runtime_error("\"" + name + "\" is not a file name of a job folder.");
    }
    std::ofstream f(dir / name, std::ios::binary);
    // Flushing here brings out errors such as a full disk, which the stream's destructor would
    // swallow.
    if (!(f << text) || !f.flush()) throw std::runtime_error("Cannot write " + name + ".");
  }
}

PyJob jobFromFolder(const std::string& folder, const std::string& modelName, double tmax) {
  PyJob j;
  j.job = driver::jobFromFolder(folder, modelName, tmax);
  // Uses the model name held by the job that was read, not the argument, which may be empty.
  j.names = model::Names::forFolder(folder, j.job.model);
  const fs::path namesFile = fs::path(folder) / (j.job.model + ".names");
  // With the error_code overload a missing names file, or one that cannot be examined, simply
  // leaves namesText empty.
  std::error_code ec;
  if (fs::is_regular_file(namesFile, ec)) j.namesText = readText(namesFile);
  // Made absolute so that it keeps its meaning when the process changes its working directory; the
  // normal form is worked out from the text alone, without following links.
  j.folder = fs::absolute(folder).lexically_normal().string();
  return j;
}

PyJob jobFromFiles(const std::map<std::string, std::string>& files, double tmax,
                   const std::string& folder) {
  Scratch s;
  // The texts become a folder again so that jobFromFolder stays the one way of reading a job. The
  // scratch folder is gone once this returns.
  writeFiles(files, s.path());
  PyJob j = jobFromFolder(s.path().string(), "", tmax);
  // Replaces the scratch path that jobFromFolder has just recorded with the caller's label.
  j.folder = folder;
  return j;
}

// A run's result with its column names.
struct PyResult {
  // The NumPy views handed to Python point into these tables, so they must not be resized or
  // replaced once the object has been given out.
  driver::Result result;
  std::vector<std::string> columns;
  // Kept beside the result because the rhythm measurement has to write them out as an .ops file.
  std::vector<double> codes;
  std::string model;
  std::optional<std::string> warning;
};

// A NumPy view of a table's column-major copy... a table is row-major, so a 2-D view needs
// no copy: rows x cols with the table's strides, kept alive by the owner.
py::array tableView(const context::Table& t, py::handle owner) {
  // Strides are in bytes: with 3 columns a step down a row is 24 and a step to the next column is
  // 8. Passing an owner is what makes pybind11 refer to the memory instead of copying it, and the
  // owner stays alive as long as the array does.
  const auto rows = static_cast<py::ssize_t>(t.rows()), cols = static_cast<py::ssize_t>(t.cols());
  return py::array_t<double>(
      {rows, cols},
      {static_cast<py::ssize_t>(sizeof(double)) * cols, static_cast<py::ssize_t>(sizeof(double))},
      t.data().data(), owner);
}

// One column of a row-major table: start at element col and step over a whole row each time. With
// 4 columns and col 2 the first value is 16 bytes in and the next one 32 bytes further on.
py::array columnView(const context::Table& t, std::size_t col, py::handle owner) {
  const auto rows = static_cast<py::ssize_t>(t.rows());
  const auto stride = static_cast<py::ssize_t>(sizeof(double) * t.cols());
  // A table without that column gives an empty array, so no pointer past the data is formed.
  if (t.cols() == 0 || col >= t.cols()) return py::array_t<double>(0);
  return py::array_t<double>({rows}, {stride}, t.data().data() + col, owner);
}

void checkIndex(std::size_t k, std::size_t size, const char* what) {
  // Numbers count from 1. Callers cast a signed int to size_t first, so a negative number wraps to
  // a huge one and fails the upper test; 0 fails the lower one.
  if (k < 1 || k > size) {
    throw std::out_of_range(std::string(what) + " " + std::to_string(k) +
                            " is out of range (1 to " + std::to_string(size) + ").");
  }
}

// Turns a key into a number counted from 1. findParam's 0 stands for an unknown key and becomes
// KeyError in Python.
int paramIndex(const PyJob& j, const std::string& key) {
  const int k = j.names.findParam(key);
  if (k == 0) {
    throw py::key_error("\"" + key + "\" names no parameter (P1 to P" +
                        std::to_string(j.job.params.size()) + " or a name; vantik describe).");
  }
  // A key can be known to the names and still lie beyond this job's own vector; that case throws
  // std::out_of_range, which the module's translator turns into its Error, not into a KeyError.
  checkIndex(static_cast<std::size_t>(k), j.job.params.size(), "Parameter");
  return k;
}

int stateIndex(const PyJob& j, const std::string& key) {
  const int k = j.names.findState(key);
  // Here an unknown key and a number past the job's states get the same KeyError, so the result
  // can index the states after subtracting 1.
  if (k == 0 || static_cast<std::size_t>(k) > j.job.states.size()) {
    throw py::key_error("\"" + key + "\" names no state (S1 to S" +
                        std::to_string(j.job.states.size()) + " or a name; vantik describe).");
  }
  return k;
}

// Runs work on another thread while this one, holding the interpreter's lock only between
// waits, watches for Ctrl-C: then cancel is raised, the work ends and KeyboardInterrupt follows.
// tick, when not None, is called about twice a second (a progress display).
template <class Work>
void runInterruptibly(std::atomic<bool>& cancel, Work&& work, py::object tick = py::none()) {
  // Needs no lock of its own: the worker writes it before it sets `done`, and it is read here only
  // after the join.
  std::exception_ptr error;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  // An exception that left the thread's function would end the process, so it is stored and thrown
  // again on the calling thread.
  std::thread worker([&] {
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
    // `done` changes under the same mutex the waiter tests it with; otherwise the change could
    // fall between its test and its sleep, and the notification would be missed.
    std::lock_guard<std::mutex> lock(m);
    done = true;
    cv.notify_all();
  });
  bool interrupted = false;
  std::optional<py::error_already_set> tickError;
  auto lastTick = std::chrono::steady_clock::now();
  for (;;) {
    {
      // The order of these two matters. On leaving the block the mutex is unlocked first and the
      // interpreter's lock is taken back after it, so this thread does not hold `m` while waiting
      // for Python, and the worker can always finish.
      py::gil_scoped_release release;
      std::unique_lock<std::mutex> lock(m);
      // The predicate also covers work that ended before the wait began. Otherwise the wait lasts
      // at most about 50 ms, which sets how soon a Ctrl-C is noticed.
      if (cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return done; })) break;
    }
    // A nonzero result leaves the Python exception pending, and it stays so until the throw after
    // the join. No Python code may run in between, which is why `interrupted` stops both further
    // checks and ticks.
    if (!interrupted && PyErr_CheckSignals() != 0) {
      interrupted = true;
      cancel = true;
    }
    const auto now = std::chrono::steady_clock::now();
    // Checked once per poll, so a tick comes at the first poll more than 500 ms after the last
    // one. After an interrupt or a failed tick there are no more.
    if (!tick.is_none() && !interrupted && !tickError &&
        now - lastTick > std::chrono::milliseconds(500)) {
      lastTick = now;
      try {
        tick();
      } catch (py::error_already_set& e) {
        // Kept instead of thrown at once: the worker still uses this frame's variables, so it has
        // to be cancelled and joined first.
        tickError = std::move(e);
        cancel = true;
      }
    }
  }
  // Every way out of the loop comes through here, because `error`, `m`, `cv` and the caller's
  // `cancel` must outlive the thread. `done` is already set, so the wait is short.
  worker.join();
  // The order of these throws is one of cause: a cancelled job may fail because it was cancelled,
  // so the interrupt or the tick's error is reported ahead of the work's own.
  if (interrupted) throw py::error_already_set();
  if (tickError) throw *tickError;
  if (error) std::rethrow_exception(error);
  // A last call after success lets the display show the finished state, and gives work that ended
  // before the first half second its only tick.
  if (!tick.is_none()) tick();
}

// Copies everything into Python-owned values, so the dict does not depend on `a` afterwards. It
// creates Python objects and must be called with the interpreter's lock held.
py::dict orbitDict(const analysis::OrbitAnalysis& a, const std::vector<std::string>& columns) {
  py::dict d;
  d["free"] = a.free;
  d["light"] = a.light;
  d["period"] = a.period;
  d["period_error"] = a.periodError;
  d["period_shooting"] = a.periodShooting;
  d["mesh_points"] = a.meshPoints;
  d["start"] = a.orbit.t0;
  std::vector<std::complex<double>> mult(a.multipliers.begin(), a.multipliers.end());
  d["multipliers"] = mult;
  // An absent distance is given as NaN, so the entry is a float in either case.
  d["trivial_distance"] = a.trivialDistance ? *a.trivialDistance : NAN;
  d["times"] = a.times;
  std::vector<std::vector<double>> outs;
  for (const auto& v : a.outputs) outs.emplace_back(v.data(), v.data() + v.size());
  d["outputs"] = outs;
  py::list cols;
  for (std::size_t k = 0; k < a.columns.size(); ++k) {
    const auto& c = a.columns[k];
    py::dict row;
    // When there are fewer names than columns, the column's number from 1 stands in: a third
    // column without a name is called "3".
    row["column"] = k < columns.size() ? columns[k] : std::to_string(k + 1);
    row["code"] = c.code;
    row["peak_time"] = c.peak.time;
    row["peak"] = c.peak.value;
    row["trough_time"] = c.trough.time;
    row["trough"] = c.trough.value;
    row["mean"] = c.mean;
    row["amplitude"] = c.amplitude;
    row["phase"] = c.phase;
    cols.append(row);
  }
  d["columns"] = cols;
  return d;
}

// Filled by position in the bindings below, with all eight values each time, so the order of the
// fields is part of the contract: swapping two doubles would still compile and would quietly
// exchange, say, relt and abst.
struct AnalysisKw {
  double light = 0;
  int transient = 30;
  std::string method;
  double relt = 1e-10, abst = 1e-12, bvpRelt = 1e-8;
  int samples = 2400;
  int marker = 1;
};

// Builds the request through AnalysisArgs and app::orbitRequest, so the rules applied to these
// options there hold here too. The marker is passed on as text because that is the form
// AnalysisArgs holds it in. Whether the orbit is free is not among the options; callers set it on
// the returned request.
analysis::OrbitRequest requestFor(const AnalysisKw& kw, const analysis::ClockJob& cj) {
  app::AnalysisArgs a;
  a.light = kw.light;
  a.cycles = kw.transient;
  a.method = kw.method;
  a.relt = kw.relt;
  a.abst = kw.abst;
  a.bvpRelt = kw.bvpRelt;
  a.samples = kw.samples;
  a.marker = std::to_string(kw.marker);
  return app::orbitRequest(a, cj);
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "The circadian-clock simulator's core: jobs, runs, scans and analyses.";
  // Static because the translator below captures nothing and is called long after this function
  // has returned.
  static py::exception<std::exception> error(m, "Error");
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      // Both classes caught first derive from std::exception, so they must stand before the
      // general handler. Rethrowing them leaves KeyError and errors raised in Python code as they
      // are, while other C++ exceptions derived from std::exception, std::out_of_range among them,
      // become Error.
      if (p) std::rethrow_exception(p);
    } catch (const py::builtin_exception&) {
      throw;
    } catch (const py::error_already_set&) {
      throw;
    } catch (const std::exception& e) {
      error(e.what());
    }
  });
  m.attr("__version__") = app::version();

  // Vectors and maps cross as copies through pybind11/stl.h, so changing a list read from a job
  // leaves the job alone; changes go through the setters. `_files` and `_from_files` form a pair
  // that carries a job as plain text, and tmax is given separately on the way back.
  py::class_<PyJob>(m, "Job")
      .def_static("_from_folder", &jobFromFolder, py::arg("folder"), py::arg("model") = "",
                  py::arg("tmax") = NAN)
      .def_static("_from_files", &jobFromFiles, py::arg("files"), py::arg("tmax"),
                  py::arg("folder") = "")
      .def("_files", &PyJob::files)
      .def("_copy", [](const PyJob& j) { return PyJob(j); })
      .def_property_readonly("folder", [](const PyJob& j) { return j.folder; })
      .def_property_readonly("model", [](const PyJob& j) { return j.job.model; })
      .def_property(
          "tmax", [](const PyJob& j) { return j.job.tmax; },
          [](PyJob& j, double t) { j.job.tmax = t; })
      .def_property_readonly("output_codes", [](const PyJob& j) { return j.job.outputCodes; })
      .def("_output_columns",
           [](const PyJob& j) { return j.names.outputColumns(j.job.outputCodes); })
      .def("_param_count", [](const PyJob& j) { return j.job.params.size(); })
      .def("_state_count", [](const PyJob& j) { return j.job.states.size(); })
      .def("_param_index", &paramIndex)
      .def("_state_index", &stateIndex)
      .def("_param_name",
           [](const PyJob& j, int k) -> std::string {
             // A job may hold more parameters than the model has names for; those beyond
             // kNumParams are called by their number alone.
             return k <= model::kNumParams ? j.names.param(k) : "P" + std::to_string(k);
           })
      .def("_state_name", [](const PyJob& j, int k) { return j.names.state(k); })
      .def("_get_param",
           [](const PyJob& j, int k) {
             // The number counts from 1, so it is checked first and then lowered by one: 1 reads
             // element 0.
             checkIndex(static_cast<std::size_t>(k), j.job.params.size(), "Parameter");
             return j.job.params[static_cast<std::size_t>(k - 1)];
           })
      .def("_set_param",
           [](PyJob& j, int k, double v) {
             checkIndex(static_cast<std::size_t>(k), j.job.params.size(), "Parameter");
             j.job.params[static_cast<std::size_t>(k - 1)] = v;
           })
      .def("_get_state",
           [](const PyJob& j, int k) {
             checkIndex(static_cast<std::size_t>(k), j.job.states.size(), "State");
             return j.job.states[static_cast<std::size_t>(k - 1)];
           })
      .def("_set_state",
           [](PyJob& j, int k, double v) {
             checkIndex(static_cast<std::size_t>(k), j.job.states.size(), "State");
             j.job.states[static_cast<std::size_t>(k - 1)] = v;
           })
      .def("_settings",
           [](const PyJob& j) {
             const auto& s = j.job.settings;
             py::dict d;
             // Settings that were not given come out as None, so a caller can tell them from a
             // value that was set.
             const auto put = [&](const char* k, const auto& v) {
               if (v) {
                 d[k] = *v;
               } else {
                 d[k] = py::none();
               }
             };
             put("solver", s.ODESolver);
             put("relt", s.relt);
             put("abst", s.abst);
             put("maxStep", s.maxStep);
             put("refine", s.refine);
             put("NMax", s.NMax);
             put("breakpoints", s.breakpoints);
             put("digits", s.digits);
             put("jacobian", s.jacobian);
             // This one lives on the job itself and not in its settings, but it is listed with
             // them.
             put("envFile", j.job.envFile);
             return d;
           })
      .def("_set_setting",
           [](PyJob& j, const std::string& key, const std::string& value) {
             // The value arrives as text, and the names are passed along with the job to the
             // library's own override routine.
             app::overrideSetting(j.job, j.names, key, value);
           })
      .def("_schedule",
           [](const PyJob& j) {
             std::vector<std::vector<double>> rows;
             for (std::size_t r = 0; r < j.job.ld.rows(); ++r) {
               const auto row = j.job.ld.row(r);
               rows.emplace_back(row.begin(), row.end());
             }
             return rows;
           })
      .def("_set_schedule",
           [](PyJob& j, const std::vector<std::vector<double>>& rows) {
             // The first row fixes the width: a time and one or more light values. Testing for no
             // rows first is what allows rows[0] to be read.
             if (rows.empty() || rows[0].size() < 2) {
               throw std::runtime_error(
                   "A light-dark schedule needs rows of a time and at least one light value.");
             }
             context::Table t(0, rows[0].size());
             for (std::size_t r = 0; r < rows.size(); ++r) {
               if (rows[r].size() != rows[0].size()) {
                 throw std::runtime_error("Row " + std::to_string(r + 1) +
                                          " of the schedule has another count of values than "
                                          "the first.");
               }
               // Equal times are allowed, so 0, 12, 12, 24 passes, while 0, 12, 11 is refused at
               // row 3.
               if (r > 0 && rows[r][0] < rows[r - 1][0]) {
                 throw std::runtime_error("The schedule's times must not decrease (row " +
                                          std::to_string(r + 1) + ").");
               }
               t.appendRow(rows[r]);
             }
             // The job is changed only after all rows have passed, so a refused schedule leaves
             // the old one in place. ldValues leaves out the time column: rows of {time, light}
             // give 1, and it must change together with the table.
             j.job.ld = std::move(t);
             j.job.ldValues = static_cast<double>(rows[0].size() - 1);
           })
      .def("_describe",
           [](const PyJob& j) {
             // One row per state, parameter and output code: kind, id, name, value, role.
             py::list rows;
             const auto row = [&](const char* kind, const std::string& id, const std::string& name,
                                  double value, const std::string& role) {
               rows.append(py::make_tuple(kind, id, name, value, role));
             };
             // Runs over the model's count and not the job's vector, so the list has the same
             // length for every job; a state the job has no value for gets NaN.
             for (int k = 1; k <= model::kNumStates; ++k) {
               const auto i = static_cast<std::size_t>(k - 1);
               row("state", "S" + std::to_string(k), j.names.state(k),
                   i < j.job.states.size() ? j.job.states[i] : NAN, model::Names::stateRole(k));
             }
             for (int k = 1; k <= model::kNumParams; ++k) {
               const auto i = static_cast<std::size_t>(k - 1);
               row("param", "P" + std::to_string(k), j.names.param(k),
                   i < j.job.params.size() ? j.job.params[i] : NAN, model::Names::paramRole(k));
             }
             for (int c = 1; c <= model::kNumCodes; ++c) {
               double column = NAN;  // the output column (from 1) that records the code
               // The first match wins: with codes 5, 8, 5 code 5 is given column 1 and code 8
               // column 2. A code that is not recorded keeps NaN.
               for (std::size_t q = 0; q < j.job.outputCodes.size(); ++q) {
                 if (j.job.outputCodes[q] == c) {
                   column = static_cast<double>(q + 1);
                   break;
                 }
               }
               row("output", std::to_string(c), j.names.output(c), column,
                   model::Names::outputRole(c));
             }
             return rows;
           })
      .def("_schedule_warning", [](const PyJob& j) { return app::scheduleWarning(j.job); })
      .def("_run",
           [](const PyJob& j) {
             // Held by pointer so that the object, tables included, passes to Python without being
             // copied.
             auto r = std::make_unique<PyResult>();
             r->columns = j.names.outputColumns(j.job.outputCodes);
             r->codes = j.job.outputCodes;
             r->model = j.job.model;
             r->warning = app::scheduleWarning(j.job);
             // On this thread, without the interpreter's lock: a thread of its own would cost
             // a short run more than the run (a fresh heap arena for its tables).
             py::gil_scoped_release release;
             // Takes no analysisMutex, unlike the orbit analyses, so runs started from several
             // Python threads can overlap. The job is used by reference with the lock released,
             // hence it must not be changed by another thread until the run ends.
             r->result = driver::runJob(j.job);
             return r;
           })
      .def(
          "_orbit",
          [](const PyJob& j, bool free, double light, int transient, const std::string& method,
             double relt, double abst, double bvpRelt, int samples, int marker) {
            // The analysis reads its job from a folder, so the job as it now stands in memory is
            // written out and read back; edits to parameters or the schedule are included.
            Scratch s;
            app::writeJobFolder(j.job, s.path());
            const analysis::ClockJob cj = analysis::readClockJob(s.path());
            AnalysisKw kw{light, transient, method, relt, abst, bvpRelt, samples, marker};
            analysis::OrbitRequest rq = requestFor(kw, cj);
            // Has to follow requestFor, whose options do not carry this choice.
            rq.free = free;
            analysis::OrbitAnalysis a;
            {
              // The interpreter's lock is let go before waiting for the mutex. A thread that kept
              // it while waiting would block the mutex's holder as soon as that one needed Python
              // again, and neither could go on. Leaving the block undoes the steps in reverse:
              // binding, context, mutex, and the interpreter's lock last.
              py::gil_scoped_release release;
              std::lock_guard<std::mutex> lock(analysisMutex());
              // Declared before the binding so that the binding ends while the context still
              // exists.
              context::SimulationContext ctx;
              context::ContextBinding bind(ctx);
              a = analysis::analyseOrbit(cj, rq);
            }
            // Back under the interpreter's lock, which making Python objects requires; this is why
            // `a` is declared outside the block.
            py::dict d = orbitDict(a, j.names.outputColumns(j.job.outputCodes));
            d["summary_tsv"] = analysis::orbitSummaryTsv(a);
            d["summary_csv"] = analysis::orbitSummaryCsv(a, j.names);
            d["columns_csv"] = analysis::orbitColumnsCsv(a, j.names);
            return d;
          },
          py::arg("free"), py::arg("light"), py::arg("transient"), py::arg("method"),
          py::arg("relt"), py::arg("abst"), py::arg("bvp_relt"), py::arg("samples"),
          py::arg("marker"))
      .def(
          "_prc",
          [](const PyJob& j, double pulseHours, double pulseLight, int phases, int cycles,
             unsigned jobs, double light, int transient, const std::string& method, double relt,
             double abst, double bvpRelt, int samples, int marker) {
            Scratch s;
            app::writeJobFolder(j.job, s.path());
            const analysis::ClockJob cj = analysis::readClockJob(s.path());
            AnalysisKw kw{light, transient, method, relt, abst, bvpRelt, samples, marker};
            // The pulse and phase options belong to this request alone; the orbit inside it is set
            // up by the same route as in `_orbit`. `free` is left as requestFor gives it.
            analysis::PrcRequest rq;
            rq.orbit = requestFor(kw, cj);
            rq.pulseHours = pulseHours;
            rq.pulseLight = pulseLight;
            rq.phases = phases;
            rq.cycles = cycles;
            // Threads for the work inside this one analysis; separate analyses still wait for each
            // other at the mutex below.
            rq.threads = jobs;
            analysis::PrcResult r;
            {
              py::gil_scoped_release release;
              std::lock_guard<std::mutex> lock(analysisMutex());
              context::SimulationContext ctx;
              context::ContextBinding bind(ctx);
              r = analysis::phaseResponseCurves(cj, rq);
            }
            py::dict d;
            // The same layout as the dict from `_orbit`, without its summary texts.
            d["orbit"] = orbitDict(r.orbit, j.names.outputColumns(j.job.outputCodes));
            d["type"] = r.type;
            d["norm_error"] = r.normError;
            d["periodic_error"] = r.periodicError;
            std::vector<std::vector<double>> pts;
            for (const auto& p : r.points) {
              // Each point becomes a plain list, so readers depend on this order: ct, time, iprc,
              // iprcShift, directShift, newPhase.
              pts.push_back({p.ct, p.time, p.iprc, p.iprcShift, p.directShift, p.newPhase});
            }
            d["points"] = pts;
            d["table_tsv"] = analysis::prcTableTsv(r);
            return d;
          },
          py::arg("pulse_hours"), py::arg("pulse_light"), py::arg("phases"), py::arg("cycles"),
          py::arg("jobs"), py::arg("light"), py::arg("transient"), py::arg("method"),
          py::arg("relt"), py::arg("abst"), py::arg("bvp_relt"), py::arg("samples"),
          py::arg("marker"));

  py::class_<PyResult>(m, "Result")
      .def_property_readonly("status",
                             [](const PyResult& r) { return driver::statusName(r.result.status); })
      .def_property_readonly("message", [](const PyResult& r) { return r.result.message; })
      .def_property_readonly("rows", [](const PyResult& r) { return r.result.rows(); })
      .def_property_readonly("t_end", [](const PyResult& r) { return r.result.finalTime; })
      .def_property_readonly("columns", [](const PyResult& r) { return r.columns; })
      .def_property_readonly("codes", [](const PyResult& r) { return r.codes; })
      .def_property_readonly("warning", [](const PyResult& r) { return r.warning; })
      .def_property_readonly("final_state", [](const PyResult& r) { return r.result.finalState; })
      .def_property_readonly("time",
                             [](py::object self) {
                               // Takes the Python object and not a C++ reference, because the view
                               // needs an owner to keep alive: the array stays valid after the
                               // last variable naming the result is gone.
                               return columnView(self.cast<const PyResult&>().result.time, 0, self);
                             })
      .def_property_readonly("light",
                             [](py::object self) -> py::object {
                               const auto& r = self.cast<const PyResult&>().result;
                               // None unless there is a schedule table with one row per result
                               // row, so the array that is returned can be paired with `time`
                               // index by index.
                               if (!r.hasLd || r.ld.rows() != r.rows()) return py::none();
                               return columnView(r.ld, 0, self);
                             })
      .def_property_readonly(
          "data",
          [](py::object self) { return tableView(self.cast<const PyResult&>().result.data, self); })
      .def("_rhythm",
           [](const PyResult& r, int lastCycles, double tolerance) {
             // The result's files, as the file program writes them, measured as
             // `vantik rhythm` measures a finished run.
             Scratch s;
             // The measurement reads a run folder, so one is built for it here and removed when
             // the call returns.
             driver::writeResultFiles(r.result, s.path());
             std::string ops;
             for (double c : r.codes) {
               char buf[32];
               // 17 significant digits carry a double through text unchanged, and a whole number
               // stays short: 5 is written as "5". The longest form has 24 characters, which with
               // the newline and the closing zero fits in 32.
               std::snprintf(buf, sizeof buf, "%.17g\n", c);
               ops += buf;
             }
             // The codes are kept apart from driver::Result, so the .ops file is added here, under
             // the model's name, before measureRun reads the folder.
             writeFiles({{r.model + ".ops", ops}}, s.path());
             analysis::RhythmOptions o;
             o.lastCycles = lastCycles;
             o.entrainTolerance = tolerance;
             analysis::RunRhythm rr;
             {
               // Only the interpreter's lock is released; this step binds no simulation context
               // and does not take analysisMutex.
               py::gil_scoped_release release;
               rr = analysis::measureRun(s.path(), o);
             }
             // Changes the names used in the two table texts below. If the counts differ, the
             // names found by measureRun stay, since the job's could not be matched to columns one
             // to one.
             if (r.columns.size() == rr.columns.size()) rr.names = r.columns;  // the job's names
             py::dict d;
             d["light_period"] = rr.light.period ? *rr.light.period : NAN;
             d["lights_on"] = rr.light.lightsOn;
             py::list cols;
             for (std::size_t k = 0; k < rr.columns.size(); ++k) {
               const auto& c = rr.columns[k];
               py::dict row;
               row["column"] = k < r.columns.size() ? r.columns[k] : std::to_string(k + 1);
               row["code"] = k < r.codes.size() ? r.codes[k] : NAN;
               row["kind"] = analysis::kindName(c.kind);
               row["period"] = c.period;
               row["period_spread"] = c.periodSpread;
               row["mean"] = c.mean;
               row["amplitude"] = c.amplitude;
               row["damping"] = c.damping;
               // The latest of the column's peaks, or NaN when it has none.
               row["peak_zt"] = c.peakZT.empty() ? NAN : c.peakZT.back();
               // Has three outcomes: None when the measurement gives no answer, which is not the
               // same as False.
               row["entrained"] = c.entrained ? py::cast(*c.entrained) : py::none();
               row["cycles"] = c.cycles;
               row["verdict"] = c.verdict;
               cols.append(row);
             }
             d["columns"] = cols;
             d["table_tsv"] = analysis::rhythmTableTsv(rr);
             d["table_csv"] = analysis::rhythmCsv(rr);
             return d;
           })
      .def("_write_result_files", [](const PyResult& r, const std::string& dir) {
        driver::writeResultFiles(r.result, dir);
      });

  m.def(
      "_scan",
      [](const PyJob& j, const std::string& design, const std::string& out, py::object tmax,
         const std::string& measures, unsigned jobs, std::size_t firstRow, py::object progress) {
        // Serves as the scan's template folder and must last until the scan is over;
        // runInterruptibly returns or throws only after joining its worker, so it does.
        Scratch s;
        app::writeJobFolder(j.job, s.path());
        scan::ScanOptions o;
        o.design = design;
        o.templateDir = s.path();
        o.out = out;
        o.model = j.job.model;
        // Without a value the default of ScanOptions stays in force.
        if (!tmax.is_none()) o.tmax = tmax.cast<double>();
        o.jobs = jobs;
        o.measures = measures;
        o.firstRow = firstRow;
        o.progress = false;  // the caller's progress display, if any, is `progress`
        // Shared between this frame and the scan: runInterruptibly raises it and the scan sees it
        // through o.cancel. The pointer stays good because the worker is joined before this
        // function ends.
        std::atomic<bool> cancel{false};
        o.cancel = &cancel;
        scan::ScanSummary sum;
        // The work runs on a thread that does not hold the interpreter's lock, so it touches C++
        // values only; `progress` is called on this thread. `sum` is read after the join.
        runInterruptibly(
            cancel, [&] { sum = scan::runScan(o); }, progress);
        py::dict d;
        d["rows"] = sum.rows;
        d["written"] = sum.written;
        d["ok"] = sum.ok;
        d["early_stop"] = sum.earlyStop;
        d["failed"] = sum.failed;
        d["past_schedule"] = sum.pastSchedule;
        d["first_past_row"] = sum.firstPastRow;
        d["first_past_note"] = sum.firstPastNote;
        // An empty text means no warning and is given as None.
        d["warning"] = sum.warning.empty() ? py::object(py::none()) : py::str(sum.warning);
        return d;
      },
      py::arg("job"), py::arg("design"), py::arg("out"), py::arg("tmax"), py::arg("measures"),
      py::arg("jobs"), py::arg("first_row"), py::arg("progress"));

  m.def("_past_schedule_warning", &scan::pastScheduleWarning, py::arg("past"), py::arg("rows"),
        py::arg("first_row"), py::arg("note"),
        "The warning of a scan some of whose rows run past their schedule's last row.");

  // The maps: each returns the tables the program writes, as their text.
  const auto onJob = [](const PyJob& j, const AnalysisKw& kw, bool free, const auto& analyse) {
    // The steps the maps share: write the job out, read it back, build the request, then call
    // `analyse` on a fresh context. `analyse` runs without the interpreter's lock, so it must not
    // touch Python objects; bindings build their dicts after this returns.
    Scratch s;
    app::writeJobFolder(j.job, s.path());
    const analysis::ClockJob cj = analysis::readClockJob(s.path());
    analysis::OrbitRequest rq = requestFor(kw, cj);
    rq.free = free;
    // Released before the mutex is waited for, as in `_orbit`, and held released to the end of the
    // function; the context, the mutex and this are then undone in that order.
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(analysisMutex());
    context::SimulationContext ctx;
    context::ContextBinding bind(ctx);
    return analyse(cj, rq);
  };
  // onJob is captured by copy, since the bound function is called after this initialising function
  // has returned.
  m.def(
      "_sensitivity",
      [onJob](const PyJob& j, double light, int transient, const std::string& method, double relt,
              double abst, double bvpRelt, int samples, int marker, bool forced) {
        AnalysisKw kw{light, transient, method, relt, abst, bvpRelt, samples, marker};
        py::dict d;
        // Two different results share this binding: with `forced` the dict has `phase`, without it
        // `norm_error`; `csv` and `period` are in both.
        if (forced) {
          // The phase of entrainment's sensitivities: the marker is the column whose peak it is.
          const maps::PhaseSensitivityResult r = onJob(
              j, kw, false, [](const analysis::ClockJob& cj, const analysis::OrbitRequest& rq) {
                return maps::phaseSensitivities(cj, rq, rq.marker);
              });
          d["csv"] = maps::phaseSensitivityCsv(r);
          d["period"] = r.orbit.period;
          d["phase"] = r.phase;
          return d;
        }
        // Asks for the free orbit, where the branch above passes false.
        const maps::SensitivityResult r =
            onJob(j, kw, true, [](const analysis::ClockJob& cj, const analysis::OrbitRequest& rq) {
              return maps::periodSensitivities(cj, rq);
            });
        d["csv"] = maps::sensitivityCsv(r);
        d["period"] = r.orbit.period;
        d["norm_error"] = r.normError;
        return d;
      },
      py::arg("job"), py::arg("light"), py::arg("transient"), py::arg("method"), py::arg("relt"),
      py::arg("abst"), py::arg("bvp_relt"), py::arg("samples"), py::arg("marker"),
      py::arg("forced") = false);
  m.def(
      "_entrainment",
      [onJob](const PyJob& j, double tFrom, double tTo, double tStep, double levelFrom,
              double levelTo, int levels, bool photoperiod, double light, double lightFraction,
              int column, double precision, unsigned threads, int transient,
              const std::string& method, double relt, double abst, int samples) {
        // This binding takes no bvp_relt or marker, so 1e-8 and 1 fill their places. The orbit's
        // own light is 0; the `light` argument goes into the map's request instead.
        AnalysisKw kw{0, transient, method, relt, abst, 1e-8, samples, 1};
        const maps::EntrainmentMap r = onJob(
            j, kw, false, [&](const analysis::ClockJob& cj, const analysis::OrbitRequest& rq) {
              maps::EntrainmentRequest er;
              er.orbit = rq;
              er.tFrom = tFrom;
              er.tTo = tTo;
              er.tStep = tStep;
              er.levelFrom = levelFrom;
              er.levelTo = levelTo;
              // A range of no width needs one level only: from 0.5 to 0.5 with levels = 7 computes
              // a single level instead of the same one seven times.
              er.levels = levelFrom == levelTo ? 1 : levels;
              er.photoperiod = photoperiod;
              er.light = light;
              er.lightFraction = lightFraction;
              // Python counts columns from 1 and the request from 0, so column 1 becomes 0.
              er.column = column - 1;
              er.precision = precision;
              er.threads = threads;
              return maps::entrainmentMap(cj, er);
            });
        py::dict d;
        d["region_csv"] = maps::regionCsv(r);
        d["phase_csv"] = maps::phaseCsv(r);
        d["light"] = r.light;
        d["light_fraction"] = r.lightFraction;
        d["dark"] = r.dark;
        return d;
      },
      py::arg("job"), py::arg("t_from"), py::arg("t_to"), py::arg("t_step"), py::arg("level_from"),
      py::arg("level_to"), py::arg("levels"), py::arg("photoperiod"), py::arg("light"),
      py::arg("light_fraction"), py::arg("column"), py::arg("precision"), py::arg("threads"),
      py::arg("transient"), py::arg("method"), py::arg("relt"), py::arg("abst"),
      py::arg("samples"));
  m.def(
      "_jetlag",
      [onJob](const PyJob& j, const std::vector<double>& shifts, int days, int column, double light,
              int transient, const std::string& method, double relt, double abst, double bvpRelt,
              int samples, int marker) {
        AnalysisKw kw{light, transient, method, relt, abst, bvpRelt, samples, marker};
        // Capturing by reference is enough here, because onJob calls the lambda before it returns.
        const maps::JetlagResult r = onJob(
            j, kw, false, [&](const analysis::ClockJob& cj, const analysis::OrbitRequest& rq) {
              maps::JetlagRequest jr;
              jr.orbit = rq;
              jr.shifts = shifts;
              jr.days = days;
              // From a number counted from 1 to an index counted from 0.
              jr.column = column - 1;
              return maps::jetlag(cj, jr);
            });
        py::dict d;
        d["csv"] = maps::jetlagCsv(r);
        d["summary_csv"] = maps::jetlagSummaryCsv(r);
        d["period"] = r.period;
        d["entrained_phase"] = r.entrainedPhase;
        return d;
      },
      py::arg("job"), py::arg("shifts"), py::arg("days"), py::arg("column"), py::arg("light"),
      py::arg("transient"), py::arg("method"), py::arg("relt"), py::arg("abst"),
      py::arg("bvp_relt"), py::arg("samples"), py::arg("marker"));
  m.def(
      "_continuation",
      [onJob](const PyJob& j, const std::string& param, double to, int steps, double ds,
              double dsMax, double light, int transient, const std::string& method, double relt,
              double abst, double bvpRelt, int samples, int marker, bool forced) {
        AnalysisKw kw{light, transient, method, relt, abst, bvpRelt, samples, marker};
        // A parameter by its number or its name, or the (constant or schedule's) light level;
        // the entrained orbit also in the schedule's period T or its photoperiod.
        const bool schedule =
            param == "light" || (forced && (param == "T" || param == "photoperiod"));
        // Both routes must end in the request's own index. paramIndex counts from 1, so "P3"
        // becomes 2, while forcedParameterIndex is used as it is. Without `forced`, "T" and
        // "photoperiod" are looked up as parameter names, and an unknown one raises KeyError
        // before any file is written.
        const int k = schedule ? maps::forcedParameterIndex(param) : paramIndex(j, param) - 1;
        const maps::ClockBranch b = onJob(
            j, kw, !forced, [&](const analysis::ClockJob& cj, const analysis::OrbitRequest& rq) {
              // The two request types take the same step settings, and both calls give a
              // ClockBranch, so the code after this need not know which was used. An option added
              // to one has to be added to the other by hand.
              if (forced) {
                maps::ForcedBranchRequest fr;
                fr.orbit = rq;
                fr.param = k;
                fr.to = to;
                fr.steps = steps;
                fr.ds = ds;
                fr.dsMax = dsMax;
                return maps::forcedClockBranch(cj, fr);
              }
              maps::ClockBranchRequest br;
              br.orbit = rq;
              br.param = k;
              br.to = to;
              br.steps = steps;
              br.ds = ds;
              br.dsMax = dsMax;
              return maps::clockBranch(cj, br);
            });
        py::dict d;
        d["csv"] = maps::branchCsv(b);
        d["points_csv"] = maps::pointsCsv(b);
        d["end"] = b.branch.end;
        return d;
      },
      py::arg("job"), py::arg("param"), py::arg("to"), py::arg("steps"), py::arg("ds"),
      py::arg("ds_max"), py::arg("light"), py::arg("transient"), py::arg("method"), py::arg("relt"),
      py::arg("abst"), py::arg("bvp_relt"), py::arg("samples"), py::arg("marker"),
      py::arg("forced") = false);

  // Light protocols.
  auto sch = m.def_submodule("protocols", "Light protocols as light-dark schedules.");
  // Returns a copy of the rows as pairs, which Python receives as a list of two-number lists; no
  // Schedule object crosses over.
  const auto rows = [](const protocols::Schedule& s) {
    std::vector<std::array<double, 2>> r = s.rows;
    return r;
  };
  // All five arguments are doubles, so a mix-up in their order would compile; the bindings below
  // pass them on as T, photoperiod, light, dark, lights-on.
  const auto cycle = [](double T, double photoperiod, double light, double dark, double on) {
    protocols::Cycle c;
    c.period = T;
    c.photoperiod = photoperiod;
    c.light = light;
    c.dark = dark;
    c.lightsOn = on;
    return c;
  };
  // Captured by value: `rows` and `cycle` are locals of the initialising function and would be
  // gone by the time of the call.
  sch.def("ld", [=](double T, double pp, double light, double dark, double on, double hours) {
    return rows(protocols::lightDark(cycle(T, pp, light, dark, on), hours));
  });
  // Goes the other way, from rows held in Python to the schedule's text; only the rows are set on
  // the Schedule.
  sch.def("text", [](const std::vector<std::array<double, 2>>& r) {
    protocols::Schedule s;
    s.rows = r;
    return s.text();
  });
  sch.def("constant",
          [=](double light, double hours) { return rows(protocols::constantLight(light, hours)); });
  sch.def("skeleton", [=](double T, double pp, double light, double dark, double on, double pulse,
                          double hours) {
    return rows(protocols::skeleton(cycle(T, pp, light, dark, on), pulse, hours));
  });
  sch.def("jetlag", [=](double T, double pp, double light, double dark, double on, double shift,
                        double day, double hours) {
    // The cycle's five values are bundled first; the shift, its day and the length in hours go on
    // separately and in this order.
    return rows(protocols::phaseShift(cycle(T, pp, light, dark, on), shift, day, hours));
  });
  sch.def("shiftwork", [=](double T, double pp, double light, double dark, double on, double shift,
                           int work, int rest, double first, double hours) {
    return rows(
        protocols::shiftWork(cycle(T, pp, light, dark, on), shift, work, rest, first, hours));
  });
  sch.def("pulses", [=](const std::vector<std::array<double, 2>>& base,
                        const std::vector<std::array<double, 3>>& pulses) {
    // Works on a Schedule built from a copy of the caller's rows, so the list passed in as `base`
    // is not changed.
    protocols::Schedule s;
    s.rows = base;
    std::vector<protocols::Pulse> p;
    // The three numbers fill a Pulse by position, so the order in Python has to follow the order
    // of that type's fields.
    for (const auto& q : pulses) p.push_back({q[0], q[1], q[2]});
    return rows(protocols::withPulses(s, p));
  });
}
