// The stiff methods on the two clock jobs (tests/data/clock-stiff and tests/data/clock: 240 h in
// light-dark 12:12) against their high-accuracy reference trajectories. The light switches are
// jumps of the right-hand side that the methods cross without being told; the error is measured
// at the reference's 0.1 h sample times from each method's own interpolant, relative to each
// state's range over the run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "entry/simulation_context.h"
#include "model/equations.h"
#include "solvers/integrate.h"
#include "support/test_support.h"

namespace {

using solvers::Vector;

std::vector<std::vector<double>> readRows(const std::string& name) {
  std::ifstream in(test_support::dataFile(name));
  if (!in) throw std::runtime_error("Cannot open test data file " + name + ".");
  std::vector<std::vector<double>> rows;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::vector<double> row;
    for (double x; fields >> x;) row.push_back(x);
    rows.push_back(std::move(row));
  }
  return rows;
}

struct ClockJob {
  std::vector<double> params;
  std::vector<std::vector<double>> ld;
  Vector y0;
  std::vector<double> times;
  std::vector<Vector> states;
  Vector range;  // largest minus smallest value of each state over the reference (its size where
                 // it is constant)
};

const ClockJob& readJob(const std::string& dir) {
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
    if (j.range[i] <= 1e-9 * size) j.range[i] = size;
  }
  return jobs.emplace(dir, std::move(j)).first->second;
}

// Sets the context up as a run does: parameters, the light-dark schedule, no temperature
// schedule, no perturbations and no requested outputs.
void setUpContext(const ClockJob& job) {
  auto& c = entry::ctx();
  c.PARAM_VALS = job.params;
  c.HAS_LD = 1;
  c.LD_DEF.reset(0, 2);
  for (const auto& row : job.ld) c.LD_DEF.appendRow(row);
  c.HAS_TEMP = 0;
  c.TEMP_DEF.reset(0, 2);
  c.PARAM_PET.clear();
  c.PETURBED_PARAMS.clear();
  c.STATE_PET.clear();
  c.OPREQUIRED.clear();
  c.OUTPUT.clear();
  c.P.clear();
  c.LD_VAL.clear();
  c.TEMP_VAL.reset();
}

struct Outcome {
  double error;  // largest |y - reference| / range over samples and states
  solvers::Stats stats;
};

Outcome runClock(const std::string& dir, const std::string& method, double relTol, double absTol) {
  const ClockJob& job = readJob(dir);
  setUpContext(job);
  solvers::Options o;
  o.RelTol = relTol;
  o.AbsTol = absTol;
  o.sampleTimes = job.times;
  std::size_t next = 0;
  double err = 0;
  o.sampleFcn = [&](double t, const Vector& y) {
    EXPECT_EQ(t, job.times[next]);
    err = std::max(err, ((y - job.states[next]).cwiseAbs().cwiseQuotient(job.range)).maxCoeff());
    ++next;
  };
  solvers::Rhs f = [](double t, const Vector& y, Vector& dy) { model::equations(t, y, dy); };
  auto r = solvers::solve(method, f, 0, 240, job.y0, o);
  EXPECT_TRUE(r.completed) << method << ": " << r.message;
  EXPECT_EQ(next, job.times.size());
  return {err, r.stats};
}

struct Case {
  const char* dir;
  const char* method;
  std::vector<double> relTols;  // decreasing; the first is 1e-6 or looser, the last meets 1e-5
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.dir << " " << c.method; }

class StiffClockReference : public ::testing::TestWithParam<Case> {};

// At RelTol 1e-6 each method stays within 5e-4 of the range; the errors fall steadily with
// the tolerance, and the last tolerance of each sweep (1e-8, but 1e-6 for ode23s, whose fresh
// Jacobian every step makes tighter runs of the 23-state job slow) is within 1e-5.
TEST_P(StiffClockReference, StaysCloseAndConvergesWithTheTolerance) {
  const Case& c = GetParam();
  std::vector<double> errors;
  for (double relTol : c.relTols) {
    Outcome out = runClock(c.dir, c.method, relTol, relTol * 1e-2);
    std::printf(
        "%s %s RelTol %g: error %.3g of the range, %ld steps, %ld failed, %ld f, %ld J, "
        "%ld LU\n",
        c.dir, c.method, relTol, out.error, out.stats.steps, out.stats.failedSteps, out.stats.nfev,
        out.stats.njev, out.stats.ndecomp);
    if (relTol == 1e-6) {
      EXPECT_LE(out.error, 5e-4) << "RelTol 1e-6";
    }
    if (!errors.empty()) {
      EXPECT_LT(out.error, errors.back()) << "RelTol " << relTol;
    }
    errors.push_back(out.error);
  }
  EXPECT_LE(errors.back(), 1e-5);
}

std::vector<Case> cases() {
  std::vector<Case> all;
  for (const char* dir : {"clock-stiff", "clock"}) {
    all.push_back({dir, "ode23s", {1e-5, 1e-6}});
    for (const char* method : {"ode23t", "ode23tb", "ode15s"}) {
      all.push_back({dir, method, {1e-6, 1e-7, 1e-8}});
    }
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Stiff, StiffClockReference, ::testing::ValuesIn(cases()),
                         [](const auto& info) {
                           std::string name = std::string(info.param.dir) + "_" + info.param.method;
                           for (char& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name;
                         });

}  // namespace
