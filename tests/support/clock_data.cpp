// The clock jobs of tests/data for tests and benchmarks.
#include "support/clock_data.h"

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "context/simulation_context.h"
#include "model/equations.h"
#include "solvers/integrate.h"

namespace clock_data {

using solvers::Vector;

std::vector<std::vector<double>> readRows(const std::string& name) {
  std::ifstream in(std::string(VANTIK_CLOCK_DATA) + "/" + name);
  if (!in) throw std::runtime_error("Cannot open test data file " + name + ".");
  std::vector<std::vector<double>> rows;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::vector<double> row;
    // Reading stops at the first field that is not a number, so text after the numbers of a line
    // is dropped without an error.
    for (double x; fields >> x;) row.push_back(x);
    rows.push_back(std::move(row));
  }
  return rows;
}

const ClockJob& readJob(const std::string& dir) {
  // Parsed jobs stay here for the life of the process. A std::map keeps its elements in place when
  // others are added, so references handed out earlier remain valid.
  static std::map<std::string, ClockJob> jobs;
  auto found = jobs.find(dir);
  if (found != jobs.end()) return found->second;
  ClockJob j;
  for (const auto& row : readRows(dir + "/Params.txt")) j.params.push_back(row[0]);
  j.ld = readRows(dir + "/LD.txt");
  auto states = readRows(dir + "/States.txt");
  j.y0.resize(static_cast<Eigen::Index>(states.size()));
  for (std::size_t i = 0; i < states.size(); ++i) j.y0[static_cast<Eigen::Index>(i)] = states[i][0];
  for (const auto& row : readRows(dir + "/reference-ld240.tsv")) {
    j.times.push_back(row[0]);
    // Column 0 is the time and the rest is the state: a row of 1 + n numbers gives n components,
    // copied out of the row.
    j.states.push_back(Vector::Map(row.data() + 1, static_cast<Eigen::Index>(row.size() - 1)));
  }
  Vector lo = j.states[0], hi = j.states[0];
  for (const Vector& s : j.states) {
    lo = lo.cwiseMin(s);
    hi = hi.cwiseMax(s);
  }
  j.range = hi - lo;
  // States that stay constant (up to rounding) are measured against their size instead.
  for (Eigen::Index i = 0; i < j.range.size(); ++i) {
    const double size = std::max(std::abs(lo[i]), std::abs(hi[i]));
    // A state near 5 that moves by 1e-10 is below the limit of 5e-9, so its range becomes 5;
    // otherwise runAgainstReference would divide by rounding noise.
    if (j.range[i] <= 1e-9 * size) j.range[i] = size;
  }
  return jobs.emplace(dir, std::move(j)).first->second;
}

void setUpContext(const ClockJob& job, const std::vector<double>& codes) {
  // The context outlives a single run, so schedules and perturbations left by an earlier one are
  // reset here too, not only the fields this job fills.
  auto& c = context::ctx();
  c.PARAM_VALS = job.params;
  c.HAS_LD = 1;
  c.LD_DEF.reset(0, 2);
  for (const auto& row : job.ld) c.LD_DEF.appendRow(row);
  c.HAS_TEMP = 0;
  c.TEMP_DEF.reset(0, 2);
  c.PARAM_PET.clear();
  c.PETURBED_PARAMS.clear();
  c.STATE_PET.clear();
  c.OPREQUIRED = codes;
  c.OUTPUT.assign(codes.size(), 0.0);
  c.P.clear();
  c.LD_VAL.clear();
  c.TEMP_VAL.reset();
}

ReferenceRun runAgainstReference(const std::string& dir, const std::string& method, double relTol,
                                 double absTol) {
  const ClockJob& job = readJob(dir);
  setUpContext(job);
  solvers::Options o;
  o.RelTol = relTol;
  o.AbsTol = absTol;
  o.sampleTimes = job.times;
  ReferenceRun run;
  o.sampleFcn = [&](double t, const Vector& y) {
    const std::size_t i = run.samples++;
    // The times must match exactly, being the ones handed over in sampleTimes. A sample at another
    // time, or beyond the last one, is counted but not measured, so error is complete only if
    // sampledOnTime holds and samples equals the number of reference times.
    if (i >= job.times.size() || t != job.times[i]) {
      run.sampledOnTime = false;
      return;
    }
    run.error =
        std::max(run.error, ((y - job.states[i]).cwiseAbs().cwiseQuotient(job.range)).maxCoeff());
  };
  solvers::Rhs f = [](double t, const Vector& y, Vector& dy) { model::equations(t, y, dy); };
  run.result = solvers::solve(method, f, 0, 240, job.y0, o);
  return run;
}

}  // namespace clock_data
