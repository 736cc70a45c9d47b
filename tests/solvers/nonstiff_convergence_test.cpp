// Convergence of the non-stiff methods on a problem with a known solution: the global error at
// the end and that of the dense output must fall with the number of steps at the rate of each
// method's order, and the Adams method must climb to high orders at tight tolerances.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "solvers/adams.h"
#include "solvers/integrate.h"
#include "solvers/methods.h"

namespace {

using solvers::Options;
using solvers::Vector;

// y1' = y2, y2' = -y1, y3' = -y3 + sin t from (1, 0, 1/2).
void rhs(double t, const Vector& y, Vector& dy) {
  dy[0] = y[1];
  dy[1] = -y[0];
  dy[2] = -y[2] + std::sin(t);
}

Vector exact(double t) {
  Vector y(3);
  y << std::cos(t), -std::sin(t), std::exp(-t) + 0.5 * (std::sin(t) - std::cos(t));
  return y;
}

struct Trial {
  double steps;
  double endError;    // at the span's end
  double denseError;  // largest over samples taken from the interpolant inside steps
};

constexpr double kEnd = 10;

Trial run(const char* method, double relTol) {
  Options o;
  o.RelTol = relTol;
  o.AbsTol = relTol;
  for (int i = 1; i < 1000; ++i) o.sampleTimes.push_back(kEnd * (i + 0.37) / 1000);
  double dense = 0;
  o.sampleFcn = [&](double t, const Vector& y) {
    dense = std::max(dense, (y - exact(t)).cwiseAbs().maxCoeff());
  };
  auto r = solvers::solve(method, rhs, 0, kEnd, exact(0), o);
  EXPECT_TRUE(r.completed);
  return {static_cast<double>(r.stats.steps), (r.yLast - exact(kEnd)).cwiseAbs().maxCoeff(), dense};
}

// Least-squares slope of -log(error) against log(steps).
double slope(const std::vector<Trial>& runs, double Trial::*error) {
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  const double m = static_cast<double>(runs.size());
  for (const Trial& r : runs) {
    const double x = std::log(r.steps), y = -std::log(r.*error);
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  return (m * sxy - sx * sy) / (m * sxx - sx * sx);
}

struct OrderCase {
  const char* method;
  double tolFrom, tolTo;  // decades of RelTol
  double order;           // expected slope (a lower bound for the variable-order method)
  double denseOrder;
  bool variableOrder;
};

class NonstiffOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(NonstiffOrder, ErrorFallsAtTheMethodsOrder) {
  const OrderCase& c = GetParam();
  std::vector<Trial> runs;
  for (double e = c.tolFrom; e <= c.tolTo + 1e-9; e += 1) {
    runs.push_back(run(c.method, std::pow(10.0, -e)));
    std::printf("%s tol 1e-%g: steps %g, end error %.3g, dense error %.3g\n", c.method, e,
                runs.back().steps, runs.back().endError, runs.back().denseError);
  }
  const double pEnd = slope(runs, &Trial::endError), pDense = slope(runs, &Trial::denseError);
  std::printf("%s: observed order %.2f, dense %.2f\n", c.method, pEnd, pDense);
  if (c.variableOrder) {
    EXPECT_GE(pEnd, c.order);
  } else {
    EXPECT_NEAR(pEnd, c.order, 0.5);
  }
  EXPECT_GE(pDense, c.denseOrder - 0.5);
  // The error follows the tolerance: every decade for the one-step pairs, every two decades for
  // the multistep method, whose order changes make single decades uneven.
  const std::size_t gap = c.variableOrder ? 2 : 1;
  for (std::size_t i = gap; i < runs.size(); ++i) {
    EXPECT_LT(runs[i].endError, runs[i - gap].endError) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, NonstiffOrder,
                         ::testing::Values(OrderCase{"ode45", 4, 10, 5, 4, false},
                                           OrderCase{"ode23", 3, 8, 3, 3, false},
                                           OrderCase{"ode113", 6, 13, 8, 8, true}),
                         [](const auto& info) { return std::string(info.param.method); });

TEST(Adams, ClimbsToHighOrderAtTightTolerance) {
  for (double tol : {1e-4, 1e-8, 1e-12}) {
    solvers::AdamsStepper s;
    solvers::Problem p(rhs, tol, tol, 1, 3);
    Vector f0(3);
    p.eval(0, exact(0), f0);
    const solvers::StepLimits lim{kEnd, kEnd};
    s.start(p, 0, exact(0), f0, lim);
    int highest = 0;
    while (s.t() < kEnd && s.step(lim)) highest = std::max(highest, s.lastOrder());
    std::printf("tol %g: highest order %d, nfev %ld\n", tol, highest, p.stats.nfev);
    if (tol <= 1e-12) {
      EXPECT_GE(highest, 8);
    }
  }
}

}  // namespace
