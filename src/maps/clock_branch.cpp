// The clock's free-running orbit continued in one parameter.
#include "maps/clock_branch.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "context/simulation_context.h"
#include "maps/parameters.h"
#include "model/equations.h"

namespace maps {

namespace {

/// Sets the branch's parameter (or the one row of the constant light) in the current context.
void setBranchParameter(int k, double p) {
  // Writes the level column of the light table's first row, so LD_DEF must already hold a row;
  // clockBranch sees to that by passing useClock the single row {0, light}.
  if (k == kLightParameter)
    context::ctx().LD_DEF.at(0, 1) = p;
  else
    setParameter(k, p);
}

}  // namespace

// The parameter stays set in the context after the call, so whatever evaluates the model next sees
// the last p used. clockBranch relies on this when it computes the outputs.
ParamRhs branchRhs(int k) {
  return [k](const Vector& y, double p, Vector& dy) {
    setBranchParameter(k, p);
    model::equations(0, y, dy);
  };
}

ParamJacobian branchJacobian(int k) {
  return [k](const Vector& y, double p, Matrix& dgdy, Vector* dgdp) {
    setBranchParameter(k, p);
    model::jacobian(0, y, dgdy);
    // The multipliers need dg/dy alone and pass null here, which saves the work for dg/dp.
    if (!dgdp) return;
    if (k == kLightParameter) {
      Vector hi(y.size()), lo(y.size());
      // The order matters: p + 1 first, then p, so that the context is left at p. Since g is
      // linear in the light, the unit step brings no truncation error.
      setBranchParameter(k, p + 1);
      model::equations(0, y, hi);
      setBranchParameter(k, p);
      model::equations(0, y, lo);
      *dgdp = hi - lo;
    } else {
      *dgdp = parameterDerivative(k, 0, y);
    }
  };
}

std::string branchParameterName(int k) {
  if (k == kPeriodParameter) return "T";
  if (k == kPhotoperiodParameter) return "photoperiod";
  return k == kLightParameter ? "light" : parameterName(k);
}

ClockBranch clockBranch(const analysis::ClockJob& job, const ClockBranchRequest& rq) {
  // Only the light level is accepted among the negative values: the schedule parameters -2 and -3
  // are refused here, as this branch runs under constant light.
  if (rq.param != kLightParameter &&
      (rq.param < 0 || static_cast<std::size_t>(rq.param) >= job.params.size()))
    throw std::invalid_argument("The parameter P" + std::to_string(rq.param + 1) +
                                " is not one of the job's.");
  analysis::OrbitRequest orq = rq.orbit;
  orq.free = true;
  const analysis::OrbitAnalysis a = analysis::analyseOrbit(job, orq);
  // The branch evaluates the model on a context of its own, set up for the free run.
  context::SimulationContext own;
  // Declared after own, so the binding ends before the context it refers to is destroyed, also
  // when an exception leaves the function.
  const context::ContextBinding bind(own);
  analysis::useClock(job.params, {{0, a.light}}, job.codes);

  // The seed: about 100 of the orbit table's samples over one period.
  solvers::BvpMesh seed;
  // With 1001 times, n is 1000 and every is 10: samples 0, 10, ..., 990, then 1000 added below,
  // 101 in all. The last sample is added by itself so that the mesh always closes the period,
  // whatever the stride.
  const std::size_t n = a.times.size() - 1, every = std::max<std::size_t>(1, n / 100);
  std::vector<std::size_t> picks;
  for (std::size_t i = 0; i < n; i += every) picks.push_back(i);
  picks.push_back(n);
  seed.x.resize(static_cast<Eigen::Index>(picks.size()));
  seed.y.resize(a.orbit.y0.size(), static_cast<Eigen::Index>(picks.size()));
  for (std::size_t j = 0; j < picks.size(); ++j) {
    seed.x[static_cast<Eigen::Index>(j)] = a.times[picks[j]];
    seed.y.col(static_cast<Eigen::Index>(j)) = a.states[picks[j]];
  }

  const int k = rq.param;
  const ParamRhs g = branchRhs(k);
  ContinuationOptions o;
  if (rq.exactDerivatives) o.jacobian = branchJacobian(k);
  o.target = rq.to;
  o.maxPoints = rq.steps;
  o.ds = rq.ds;
  // continueOrbit refuses dsMax < ds, so a first step of 3 with a dsMax of 2 raises the limit to
  // 3.
  o.dsMax = std::max(rq.dsMax, rq.ds);
  o.relTol = orq.collocationTol;
  o.integration = orq.integration;
  // The multipliers to about 1e-6, enough to place a bifurcation's test function; their
  // integrations are half of a point's cost.
  o.integration.relTol = std::max(orq.integration.relTol, 1e-8);
  // The maximum can only loosen a tolerance: a requested 1e-12 becomes 1e-10, while 1e-6 stays.
  o.integration.absTol = std::max(orq.integration.absTol, 1e-10);
  // Each worker thread of the multipliers evaluates the model in a context of its own.
  o.threads = rq.threads ? rq.threads : std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  const std::vector<double> params = job.params;
  const double light = a.light;
  o.threadContext = [params, light]() -> std::shared_ptr<void> {
    struct Own {
      context::SimulationContext context;
      context::ContextBinding binding{context};
    };
    // The binding must exist before useClock runs, so that the new context is the one set up. The
    // worker holds the returned pointer for as long as it integrates.
    auto own = std::make_shared<Own>();
    analysis::useClock(params, {{0, light}}, {});
    return own;
  };
  const double p0 = k == kLightParameter ? a.light : job.params[static_cast<std::size_t>(k)];
  ClockBranch out;
  out.param = k;
  out.codes = job.codes.empty() ? std::vector<double>{1} : job.codes;
  // The continuation needs no outputs: the model computes none while it runs.
  auto& c = context::ctx();
  // Saved because the amplitudes below need the output columns again; OUTPUT is resized with
  // OPREQUIRED, one entry for each.
  const std::vector<double> required = c.OPREQUIRED;
  c.OPREQUIRED.clear();
  c.OUTPUT.clear();
  try {
    out.branch = continueOrbit(g, seed, p0, o);
  } catch (const std::exception& e) {
    c.OPREQUIRED = required;
    c.OUTPUT.assign(required.size(), 0.0);
    throw std::runtime_error("The continuation in " + branchParameterName(k) + " from " +
                             std::to_string(p0) + " failed: " + e.what());
  }
  c.OPREQUIRED = required;
  c.OUTPUT.assign(required.size(), 0.0);
  Vector scratch(a.orbit.y0.size());
  for (const BranchPoint& b : out.branch.points) {
    // Called for its side effect: it sets the parameter to this point's value before the outputs
    // are evaluated. The derivative in scratch is not used.
    g(b.y.col(0), b.p, scratch);
    Vector lo, hi;
    for (Eigen::Index i = 0; i < b.y.cols(); ++i) {
      const Vector v = analysis::outputsAt(0, b.y.col(i));
      // The first mesh state initialises both bounds, which have no size until then. A column
      // running from 0.2 to 1.0 gets the amplitude 0.4.
      lo = i == 0 ? v : lo.cwiseMin(v);
      hi = i == 0 ? v : hi.cwiseMax(v);
    }
    out.amplitudes.push_back(0.5 * (hi - lo));
  }
  g(a.orbit.y0, p0, scratch);
  return out;
}

namespace {

void appendNumber(std::string& s, double x) {
  char buf[40];
  std::snprintf(buf, sizeof buf, ",%.10g", x);
  s += buf;
}

}  // namespace

// The headings come from codes and the values from amplitudes, so each point needs one amplitude
// per code for the columns to line up.
std::string branchCsv(const ClockBranch& b) {
  std::string s = branchParameterName(b.param);
  s += ",period";
  for (const double c : b.codes) {
    char buf[40];
    std::snprintf(buf, sizeof buf, ",amp_%g", c);
    s += buf;
  }
  s += ",mu1_re,mu1_im,mu1_abs,mu2_re,mu2_im,mu2_abs,stable\n";
  for (std::size_t i = 0; i < b.branch.points.size(); ++i) {
    const BranchPoint& p = b.branch.points[i];
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.12g", p.p);
    s += buf;
    appendNumber(s, p.period);
    for (Eigen::Index c = 0; c < b.amplitudes[i].size(); ++c) appendNumber(s, b.amplitudes[i][c]);
    int written = 0;
    for (std::size_t m = 0; m < p.multipliers.size() && written < 2; ++m) {
      // The trivial multiplier is near 1 on every orbit and says nothing about stability, so it
      // takes up neither of the two places.
      if (static_cast<int>(m) == p.trivial) continue;
      appendNumber(s, p.multipliers[m].real());
      appendNumber(s, p.multipliers[m].imag());
      appendNumber(s, std::abs(p.multipliers[m]));
      ++written;
    }
    // Each absent multiplier leaves three empty fields, which keeps stable in its column.
    for (; written < 2; ++written) s += ",,,";
    s += p.stable ? ",1\n" : ",0\n";
  }
  return s;
}

std::string pointsCsv(const ClockBranch& b) {
  std::string s = "kind,";
  s += branchParameterName(b.param);
  s += ",period,mu1_re,mu1_im,mu2_re,mu2_im,mu3_re,mu3_im\n";
  for (const Bifurcation& x : b.branch.bifurcations) {
    s += kindName(x.kind);
    appendNumber(s, x.p);
    appendNumber(s, x.period);
    // Unlike in branch.csv, the trivial multiplier is not skipped. At a Hopf point these are exp(l
    // T) of the steady state's eigenvalues l, so the critical pair appears close to 1.
    for (std::size_t m = 0; m < 3; ++m) {
      if (m < x.multipliers.size()) {
        appendNumber(s, x.multipliers[m].real());
        appendNumber(s, x.multipliers[m].imag());
      } else {
        s += ",,";
      }
    }
    s += "\n";
  }
  return s;
}

}  // namespace maps
