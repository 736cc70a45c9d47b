// Small problems with known solutions for the solver tests, the methods under test (the one
// method table) and the slope fit of the convergence tests.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "solvers/methods.h"
#include "solvers/types.h"

namespace test_problems {

using solvers::Vector;

/// A linear problem whose exact flow is known from any state: flow(ta, tb, ya) is the solution
/// at tb through (ta, ya). That gives the global error against the solution from y0 and the
/// local error of every step against the solution from the step's own start.
struct KnownProblem {
  const char* name;
  solvers::Rhs f;
  Vector y0;
  double t0, t1;
  Vector (*flow)(double ta, double tb, const Vector& ya);

  Vector exact(double t) const { return flow(t0, t, y0); }
};

// The forced decay y' = -y + sin t has the particular solution (sin t - cos t) / 2.
inline double forced(double t) { return 0.5 * (std::sin(t) - std::cos(t)); }

/// y1' = y2, y2' = -y1, y3' = -y3 + sin t from (1, 0, 1/2) over [0, 10]: a rotation and a
/// forced decay, smooth and non-stiff.
inline KnownProblem oscillator() {
  Vector y0(3);
  y0 << 1, 0, 0.5;
  return {"oscillator",
          [](double t, const Vector& y, Vector& dy) {
            dy[0] = y[1];
            dy[1] = -y[0];
            dy[2] = -y[2] + std::sin(t);
          },
          y0,
          0,
          10,
          [](double ta, double tb, const Vector& y) {
            const double d = tb - ta;
            Vector r(3);
            r << std::cos(d) * y[0] + std::sin(d) * y[1], -std::sin(d) * y[0] + std::cos(d) * y[1],
                (y[2] - forced(ta)) * std::exp(-d) + forced(tb);
            return r;
          }};
}

/// y1' = -y1 + sin t, y2' = -1000 (y2 - cos t) - sin t from (1, 2) over [0, 10]: a slow forced
/// decay and a fast mode that dies within the first 0.01, stiffness ratio 1000.
inline KnownProblem stiffDecay() {
  Vector y0(2);
  y0 << 1, 2;
  return {"stiffDecay",
          [](double t, const Vector& y, Vector& dy) {
            dy[0] = -y[0] + std::sin(t);
            dy[1] = -1000 * (y[1] - std::cos(t)) - std::sin(t);
          },
          y0,
          0,
          10,
          [](double ta, double tb, const Vector& y) {
            Vector r(2);
            r << (y[0] - forced(ta)) * std::exp(-(tb - ta)) + forced(tb),
                std::cos(tb) + (y[1] - std::cos(ta)) * std::exp(-1000 * (tb - ta));
            return r;
          }};
}

/// Least-squares slope of -log(error) against log(steps).
inline double fittedOrder(const std::vector<double>& steps, const std::vector<double>& errors) {
  const auto m = static_cast<double>(steps.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const double x = std::log(steps[i]), y = -std::log(errors[i]);
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  return (m * sxy - sx * sy) / (m * sxx - sx * sx);
}

/// Test-name suffix of a method (its keyword).
inline std::string methodName(const solvers::Method& m) { return std::string(m.keyword); }

}  // namespace test_problems
