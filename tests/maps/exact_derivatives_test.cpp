// The exact derivatives the maps use against the difference path they replace: df/dP of every
// clock parameter along the free-running orbit against central differences, and a branch of
// the Brusselator continued with its exact Jacobian against the same branch by differences, and
// the clock branch's derivatives (in a parameter and in the light) against differences of g.
#include <gtest/gtest.h>

#include <cmath>

#include "analysis/orbit_analysis.h"
#include "context/simulation_context.h"
#include "maps/clock_branch.h"
#include "maps/continuation.h"
#include "maps/parameters.h"
#include "model/layout.h"
#include "support/test_support.h"

using maps::Matrix;
using maps::Vector;

namespace {

TEST(ExactDerivatives, ParameterDerivativesAgreeWithCentralDifferences) {
  const analysis::ClockJob job = analysis::readClockJob(test_support::dataFile("clock"));
  analysis::OrbitRequest rq;
  rq.free = true;
  rq.transientCycles = 10;
  const analysis::OrbitAnalysis a = analysis::analyseOrbit(job, rq);
  context::SimulationContext own;
  const context::ContextBinding bind(own);
  analysis::useClock(job.params, {{0, a.light}}, {});
  // Four states around the orbit, each parameter's column in the all-at-once form against the
  // one-column form and against the differences (whose h^2 and rounding errors stay near 1e-7
  // of the column's size).
  for (const std::size_t i :
       {std::size_t{0}, a.states.size() / 4, a.states.size() / 2, 3 * a.states.size() / 4}) {
    const Vector& y = a.states[i];
    const Matrix all = maps::parameterDerivatives(0, y);
    ASSERT_EQ(all.cols(), model::kNumParams);
    for (int k = 0; k < model::kNumParams; ++k) {
      const Vector exact = maps::parameterDerivative(k, 0, y);
      const Vector diff = maps::parameterDifference(k, 0, y);
      EXPECT_EQ((all.col(k) - exact).lpNorm<Eigen::Infinity>(), 0) << maps::parameterName(k);
      const double scale = std::max(exact.lpNorm<Eigen::Infinity>(), 1e-12);
      EXPECT_LT((exact - diff).lpNorm<Eigen::Infinity>(), 1e-6 * scale)
          << maps::parameterName(k) << " at sample " << i;
    }
  }
  EXPECT_THROW(maps::parameterDerivative(model::kNumParams, 0, a.states[0]), std::out_of_range);
}

/// x' = 1 - (b + 1) x + x^2 y, y' = b x - x^2 y, and its derivatives in y and b.
void brusselator(const Vector& y, double b, Vector& d) {
  d[0] = 1 - (b + 1) * y[0] + y[0] * y[0] * y[1];
  d[1] = b * y[0] - y[0] * y[0] * y[1];
}
void brusselatorJacobian(const Vector& y, double b, Matrix& J, Vector* dp) {
  J.resize(2, 2);
  J << -(b + 1) + 2 * y[0] * y[1], y[0] * y[0], b - 2 * y[0] * y[1], -y[0] * y[0];
  if (dp) {
    dp->resize(2);
    *dp << -y[0], y[0];
  }
}

TEST(ExactDerivatives, BranchWithTheExactJacobianEqualsTheBranchByDifferences) {
  const double b0 = 2.4;
  analysis::Integration in;
  const analysis::Rhs f0 = [&](double, const Vector& y, Vector& d) { brusselator(y, b0, d); };
  const Vector y = analysis::flow(f0, 0, 300, Vector::Constant(2, 1.5), in);
  solvers::BvpMesh seed;
  std::vector<double> ts;
  for (int k = 0; k <= 60; ++k) ts.push_back(300 + 7.0 * k / 60);  // about one period
  seed.x = Eigen::Map<const Vector>(ts.data(), static_cast<Eigen::Index>(ts.size()));
  seed.y.resize(2, static_cast<Eigen::Index>(ts.size()));
  Eigen::Index i = 0;
  analysis::flow(f0, 300, ts.back(), y, in, ts,
                 [&](double, const Vector& v) { seed.y.col(i++) = v; });

  // Both down to the Hopf point at b = 2, and on two threads of the multipliers for the exact
  // one, which also runs the Jacobian on the workers.
  maps::ContinuationOptions byDifferences;
  byDifferences.target = 1.5;
  byDifferences.ds = 0.05;
  byDifferences.dsMax = 0.1;
  maps::ContinuationOptions exact = byDifferences;
  exact.jacobian = brusselatorJacobian;
  exact.threads = 2;
  const maps::Branch d = maps::continueOrbit(brusselator, seed, b0, byDifferences);
  const maps::Branch e = maps::continueOrbit(brusselator, seed, b0, exact);
  ASSERT_EQ(e.points.size(), d.points.size()) << e.end << " / " << d.end;
  EXPECT_EQ(e.end, d.end);
  for (std::size_t k = 0; k < d.points.size(); ++k) {
    EXPECT_NEAR(e.points[k].p, d.points[k].p, 1e-7) << k;
    EXPECT_NEAR(e.points[k].period, d.points[k].period, 1e-7) << k;
    ASSERT_EQ(e.points[k].multipliers.size(), 2u);
    for (std::size_t m = 0; m < 2; ++m)
      EXPECT_LT(std::abs(e.points[k].multipliers[m] - d.points[k].multipliers[m]), 1e-6) << k;
  }
  ASSERT_EQ(e.bifurcations.size(), 1u);
  EXPECT_EQ(e.bifurcations[0].kind, maps::BifurcationKind::Hopf);
  EXPECT_NEAR(e.bifurcations[0].p, 2, 1e-6);
}

TEST(ExactDerivatives, ClockBranchDerivativesAgreeWithCentralDifferences) {
  const analysis::ClockJob job = analysis::readClockJob(test_support::dataFile("clock"));
  analysis::OrbitRequest rq;
  rq.free = true;
  rq.transientCycles = 10;
  const analysis::OrbitAnalysis a = analysis::analyseOrbit(job, rq);
  context::SimulationContext own;
  const context::ContextBinding bind(own);
  analysis::useClock(job.params, {{0, a.light}}, {});
  // In P13 and in the light (at a level where the light acts), at states around the orbit:
  // dg/dy against analysis::jacobian's differences, dg/dp against a central difference in p.
  const struct {
    int param;
    double p;
  } cases[] = {{12, job.params[12]}, {12, 0.3}, {maps::kLightParameter, 0.5}};
  for (const auto& c : cases) {
    const maps::ParamRhs g = maps::branchRhs(c.param);
    const maps::ParamJacobian dg = maps::branchJacobian(c.param);
    const std::string name = maps::branchParameterName(c.param);
    for (const std::size_t i : {std::size_t{0}, a.states.size() / 3, 2 * a.states.size() / 3}) {
      const Vector& y = a.states[i];
      Matrix jy;
      Vector jp;
      dg(y, c.p, jy, &jp);
      const analysis::Rhs f = [&](double, const Vector& u, Vector& d) { g(u, c.p, d); };
      const Matrix fd = analysis::jacobian(f, 0, y);
      EXPECT_LT((jy - fd).lpNorm<Eigen::Infinity>(), 1e-6 * fd.lpNorm<Eigen::Infinity>())
          << name << " at sample " << i;
      const double h = 1e-5 * std::max(std::abs(c.p), 1e-2);
      Vector hi(y.size()), lo(y.size());
      g(y, c.p + h, hi);
      g(y, c.p - h, lo);
      const Vector fp = (hi - lo) / (2 * h);
      EXPECT_LT((jp - fp).lpNorm<Eigen::Infinity>(),
                1e-6 * std::max(fp.lpNorm<Eigen::Infinity>(), 1e-9))
          << name << " at sample " << i;
      EXPECT_GT(fp.lpNorm<Eigen::Infinity>(), 0) << name;
    }
  }
}

}  // namespace
