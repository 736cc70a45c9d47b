// The periodic-orbit search: the periodicity condition and its Jacobian, and the search itself
// with its protected section and fallback to the seed.
#include "driver/periodic_orbit.h"

#include "context/return_msg.h"
#include "context/simulation_context.h"
#include "inputs/seed.h"
#include "model/equations.h"
#include "solvers/bvp4c.h"
#include "solvers/solver_error.h"
#include "surroundings/jumps.h"

namespace driver {

void bc(const solvers::Vector& ya, const solvers::Vector& yb, solvers::Vector& res) {
  res = ya - yb;
}

void bcjac(const solvers::Vector&, const solvers::Vector&, solvers::Matrix& dya,
           solvers::Matrix& dyb) {
  const auto n = static_cast<Eigen::Index>(context::ctx().OPREQUIRED.size());
  dya = solvers::Matrix::Identity(n, n);
  dyb = -solvers::Matrix::Identity(n, n);
}

// Steps: read Time.txt and Data.txt whole, close and delete each; form the guess (rows of equal
// times merged); clear the last-warning record; solve in the protected section, with the jump
// times of the light and the parameter perturbations as breakpoints, where any error or a
// warning with an identifier falls back to the seed; report the outcome; replace TIME_POINTS
// and RESULTS.
void periodicOrbitSearch(const std::string& NMax) {
  auto& c = context::ctx();
  const inputs::Seed seed = inputs::seedStep(c.OPREQUIRED.size());
  const std::vector<double>& t = seed.times;
  const context::Table& y = seed.rows;

  // A run that ends on a light switch may report its last time twice: such rows are merged so
  // that the mesh increases strictly. The seed itself stays for the fallback.
  std::vector<double> meshTimes = t;
  context::Table meshRows = y;
  inputs::mergeEqualTimes(meshTimes, meshRows);
  solvers::BvpMesh rinit;
  rinit.x = Eigen::Map<const solvers::Vector>(meshTimes.data(),
                                              static_cast<Eigen::Index>(meshTimes.size()));
  rinit.y.resize(static_cast<Eigen::Index>(meshRows.cols()),
                 static_cast<Eigen::Index>(meshRows.rows()));
  for (std::size_t k = 0; k < meshRows.rows(); ++k) {
    for (std::size_t j = 0; j < meshRows.cols(); ++j) {
      rinit.y(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(k)) = meshRows.at(k, j);
    }
  }

  solvers::clearLastWarning();
  solvers::BvpMesh lc;
  std::string_view outcome;
  try {
    solvers::BvpOptions options;
    options.BCJacobian = bcjac;
    options.NMax = NMax;
    // The light and the perturbed parameters jump at these times: each is kept as a mesh point
    // and every interval is evaluated from inside.
    if (!meshTimes.empty()) {
      options.breakpoints = surroundings::jumpTimes(meshTimes.front(), meshTimes.back());
    }
    const solvers::BvpSolution s = solvers::bvp4c(model::equations, bc, rinit, options);
    if (s.status != solvers::BvpStatus::Converged) {
      solvers::warning(solvers::identifier(s.status), s.message);
    }
    lc = s;
    // A call-back may have recorded a warning of its own: any identifier counts.
    if (!solvers::lastWarning().identifier.empty()) {
      outcome = kOrbitNotConverged;
    } else {
      outcome = kOrbitFound;
    }
  } catch (...) {
    outcome = kOrbitNotFound;
  }
  // The report is written outside the protected section, so that a failure to write it ends
  // the run with its own message instead of passing for a failed search.
  context::ReturnMsg(outcome);

  if (outcome == kOrbitFound) {
    c.TIME_POINTS.reset(static_cast<std::size_t>(lc.x.size()), 1);
    for (Eigen::Index k = 0; k < lc.x.size(); ++k) {
      c.TIME_POINTS.at(static_cast<std::size_t>(k), 0) = lc.x(k);
    }
    c.RESULTS.reset(static_cast<std::size_t>(lc.y.cols()), static_cast<std::size_t>(lc.y.rows()));
    for (Eigen::Index k = 0; k < lc.y.cols(); ++k) {
      for (Eigen::Index j = 0; j < lc.y.rows(); ++j) {
        c.RESULTS.at(static_cast<std::size_t>(k), static_cast<std::size_t>(j)) = lc.y(j, k);
      }
    }
  } else {
    // The seed unchanged: its times and its rows, even when their counts differ.
    c.TIME_POINTS.reset(t.size(), 1);
    for (std::size_t k = 0; k < t.size(); ++k) c.TIME_POINTS.at(k, 0) = t[k];
    c.RESULTS = y;
  }
}

}  // namespace driver
