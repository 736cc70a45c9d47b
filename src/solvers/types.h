// Basic types of the solver suite: vectors, right-hand sides, output functions, options,
// statistics and results. The suite knows nothing of the clock model.
#pragma once

#include <Eigen/Dense>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace solvers {

using Vector = Eigen::VectorXd;
using Matrix = Eigen::MatrixXd;

/// Right-hand side f(t, y) written into dydt (already sized like y).
using Rhs = std::function<void(double t, const Vector& y, Vector& dydt)>;

/// Jacobian df/dy at (t, y) written into J (n by n, for a state of n values).
using JacobianFcn = std::function<void(double t, const Vector& y, Matrix& J)>;

/// Output function: flag "init" once before the first step, "" for each output point, "done"
/// once at the end. A non-zero status stops the integration.
using OutputFcn = std::function<int(double t, const Vector& y, std::string_view flag)>;

/// Options of the initial-value methods.
struct Options {
  double RelTol = 1e-3;
  double AbsTol = 1e-6;
  double MaxStep = std::numeric_limits<double>::infinity();  ///< largest step; the span at most
  double Refine = 1;  ///< output points per step (the step end and Refine - 1 before it)
  OutputFcn outputFcn;
  /// Times at which f may jump, sorted ascending. Those inside the span are stops of the
  /// integration; one on the span's end makes the last step see f from the left there.
  std::vector<double> Breakpoints;
  /// When set, the implicit methods take df/dy from it instead of forming it by differences
  /// of f (its calls count as Jacobians, not as evaluations of f).
  JacobianFcn Jacobian;

  /// Optional sampling outside the output protocol, for tests and comparisons: for every entry
  /// of sampleTimes (ordered in the direction of integration) that the integration reaches,
  /// sampleFcn(t, y) is called with the state from the method's own interpolant (f is not
  /// evaluated for it and no output point is counted).
  std::vector<double> sampleTimes;
  std::function<void(double t, const Vector& y)> sampleFcn;
};

/// Counters of one integration.
struct Stats {
  long steps = 0;
  long failedSteps = 0;
  long nfev = 0;     ///< right-hand-side evaluations, Jacobian columns included
  long njev = 0;     ///< Jacobians formed
  long ndecomp = 0;  ///< LU factorisations
};

/// What an initial-value method returns. Only the count of output times and the last state are
/// kept: a run may report millions of points, which the output function records itself.
struct Result {
  long count = 0;          ///< number of output times, the start included
  double tLast = 0;        ///< last output time
  Vector yLast;            ///< state at tLast
  bool completed = false;  ///< false when the method stopped before the span's end
  std::string message;     ///< why it stopped early (empty when completed)
  Stats stats;
};

}  // namespace solvers
