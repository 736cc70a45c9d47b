// The non-stiff methods on the clock job (tests/data/clock: 240 h in light-dark 12:12) against
// its high-accuracy reference trajectory. The light switches are jumps of the right-hand side
// that the methods cross without being told; the error is measured at the reference's 0.1 h
// sample times from each method's own interpolant, relative to each state's range.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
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
  Vector y0;
  std::vector<double> times;
  std::vector<Vector> states;
  Vector range;  // largest minus smallest value of each state, its size where it is constant
};

// Reads the job and sets the context up as a run does: parameters, the light-dark schedule,
// no temperature schedule, no perturbations and no requested outputs.
const ClockJob& clockJob() {
  static const ClockJob job = [] {
    ClockJob j;
    auto states = readRows("clock/States.txt");
    j.y0.resize(static_cast<Eigen::Index>(states.size()));
    for (std::size_t i = 0; i < states.size(); ++i)
      j.y0[static_cast<Eigen::Index>(i)] = states[i][0];
    for (const auto& row : readRows("clock/reference-ld240.tsv")) {
      j.times.push_back(row[0]);
      j.states.push_back(Vector::Map(row.data() + 1, static_cast<Eigen::Index>(row.size() - 1)));
    }
    Vector lo = j.states[0], hi = j.states[0];
    for (const Vector& s : j.states) {
      lo = lo.cwiseMin(s);
      hi = hi.cwiseMax(s);
    }
    j.range = hi - lo;
    for (Eigen::Index i = 0; i < j.range.size(); ++i) {
      if (j.range[i] == 0) j.range[i] = std::abs(hi[i]);
    }
    return j;
  }();
  auto& c = entry::ctx();
  c.PARAM_VALS.clear();
  for (const auto& row : readRows("clock/Params.txt")) c.PARAM_VALS.push_back(row[0]);
  auto ld = readRows("clock/LD.txt");
  c.HAS_LD = 1;
  c.LD_DEF.reset(0, 2);
  for (const auto& row : ld) c.LD_DEF.appendRow(row);
  c.HAS_TEMP = 0;
  c.TEMP_DEF.reset(0, 2);
  c.PARAM_PET.clear();
  c.PETURBED_PARAMS.clear();
  c.OPREQUIRED.clear();
  c.OUTPUT.clear();
  c.P.clear();
  c.LD_VAL.clear();
  c.TEMP_VAL.reset();
  return job;
}

struct Outcome {
  double error;  // largest |y - reference| / range over samples and states
  long nfev;
};

Outcome runClock(const char* method, double relTol, double absTol) {
  const ClockJob& job = clockJob();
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
  return {err, r.stats.nfev};
}

class SolverClockReference : public ::testing::TestWithParam<const char*> {};

TEST_P(SolverClockReference, StaysCloseAndConvergesWithTheTolerance) {
  const char* method = GetParam();
  const double tols[][2] = {{1e-6, 1e-8}, {1e-8, 1e-10}, {1e-10, 1e-12}};
  std::vector<double> errors;
  for (const auto& tol : tols) {
    Outcome out = runClock(method, tol[0], tol[1]);
    std::printf("%s RelTol %g: error %.3g of the range, %ld evaluations\n", method, tol[0],
                out.error, out.nfev);
    errors.push_back(out.error);
  }
  EXPECT_LE(errors[0], 5e-4);
  EXPECT_LE(errors[2], 1e-6);
  EXPECT_LT(errors[1], errors[0]);
  EXPECT_LT(errors[2], errors[1]);
}

INSTANTIATE_TEST_SUITE_P(Nonstiff, SolverClockReference,
                         ::testing::Values("ode45", "ode23", "ode113"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
