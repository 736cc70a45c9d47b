// Observed order of the stiff methods on a problem with a known solution: over a sweep of
// tolerances, the global error at the end must fall with the number of steps N like N^-p, p the
// method's order (2 for ode23s, ode23t, ode23tb; up to 5 for ode15s at tight tolerances).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "solvers/integrate.h"

namespace {

using solvers::Vector;

// y1' = -y1 + sin t and y2' = -10 (y2 - cos t) - sin t, a fast and a slow decaying mode driven
// by smooth forcing; the solution from (1, 2) is known in closed form.
void rhs(double t, const Vector& y, Vector& dy) {
  dy[0] = -y[0] + std::sin(t);
  dy[1] = -10 * (y[1] - std::cos(t)) - std::sin(t);
}

Vector exact(double t) {
  Vector y(2);
  y << 1.5 * std::exp(-t) + (std::sin(t) - std::cos(t)) / 2, std::cos(t) + std::exp(-10 * t);
  return y;
}

struct Case {
  const char* method;
  double tolFrom, tolTo;  // RelTol sweep, a factor 10 apart
  double slopeMin, slopeMax;
};

// Least-squares slope of -log(error) against log(steps).
double fittedOrder(const std::vector<double>& steps, const std::vector<double>& errors) {
  const auto n = static_cast<double>(steps.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const double x = std::log(steps[i]), y = -std::log(errors[i]);
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.method; }

class StiffConvergence : public ::testing::TestWithParam<Case> {};

TEST_P(StiffConvergence, GlobalErrorFallsWithTheMethodsOrder) {
  const Case& c = GetParam();
  Vector y0(2);
  y0 << 1, 2;
  std::vector<double> steps, errors;
  for (double tol = c.tolFrom; tol >= c.tolTo * 0.999; tol /= 10) {
    solvers::Options o;
    o.RelTol = tol;
    o.AbsTol = tol * 1e-2;
    auto r = solvers::solve(c.method, rhs, 0, 10, y0, o);
    ASSERT_TRUE(r.completed) << r.message;
    const double err = (r.yLast - exact(10)).cwiseAbs().maxCoeff();
    std::printf("%s RelTol %g: %ld steps, error %.3g\n", c.method, tol, r.stats.steps, err);
    steps.push_back(static_cast<double>(r.stats.steps));
    errors.push_back(err);
  }
  const double order = fittedOrder(steps, errors);
  std::printf("%s observed order %.2f\n", c.method, order);
  EXPECT_GE(order, c.slopeMin);
  EXPECT_LE(order, c.slopeMax);
}

INSTANTIATE_TEST_SUITE_P(Stiff, StiffConvergence,
                         ::testing::Values(Case{"ode23s", 1e-4, 1e-8, 1.8, 2.3},
                                           Case{"ode23t", 1e-4, 1e-8, 1.8, 2.3},
                                           Case{"ode23tb", 1e-4, 1e-8, 1.8, 2.3},
                                           Case{"ode15s", 1e-7, 1e-11, 4.0, 6.5}),
                         [](const auto& info) { return std::string(info.param.method); });

}  // namespace
