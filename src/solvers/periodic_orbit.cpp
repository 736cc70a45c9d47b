// The periodic orbit of an autonomous system with its period as bvp4c's unknown parameter: the
// scaled problem, the two phase conditions, and the period's error from a finer mesh.
#include "solvers/periodic_orbit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "context/message.h"
#include "solvers/bvp_collocation.h"
#include "solvers/solver_error.h"

namespace solvers {

namespace {

// The period's error falls 16-fold when every interval is halved (fourth order), so the change
// is 15/16 of the error of the coarser period.
constexpr double kRichardson = 16.0 / 15.0;
// The Newton tolerance of the second solve, relative to RelTol (as bvp4c drives its own).
constexpr double kNewtonFactor = 1e-3;

using context::num;

// The seed as a C1 piecewise cubic in s: through its points, with the slopes dy/ds of g.
struct Reference {
  std::vector<double> s;
  Matrix y, dy;

  // Writes r(s) and r'(s).
  void at(double sv, Vector& r, Vector& dr) const {
    const auto N = static_cast<Eigen::Index>(s.size());
    const auto it = std::upper_bound(s.begin(), s.end(), sv);
    Eigen::Index i = static_cast<Eigen::Index>(it - s.begin()) - 1;
    i = std::clamp<Eigen::Index>(i, 0, N - 2);
    const double h = s[static_cast<std::size_t>(i + 1)] - s[static_cast<std::size_t>(i)];
    const double tau = (sv - s[static_cast<std::size_t>(i)]) / h;
    const double t2 = tau * tau, t3 = t2 * tau;
    r = (2 * t3 - 3 * t2 + 1) * y.col(i) + (h * (t3 - 2 * t2 + tau)) * dy.col(i) +
        (-2 * t3 + 3 * t2) * y.col(i + 1) + (h * (t3 - t2)) * dy.col(i + 1);
    dr = ((6 * t2 - 6 * tau) / h) * y.col(i) + (3 * t2 - 4 * tau + 1) * dy.col(i) +
         ((-6 * t2 + 6 * tau) / h) * y.col(i + 1) + (3 * t2 - 2 * tau) * dy.col(i + 1);
  }
};

void checkSeed(const BvpMesh& seed, const PeriodicOrbitOptions& o) {
  const Eigen::Index N = seed.x.size();
  if (N < 3) {
    throw SolverError("The seed of a periodic orbit needs at least 3 points; it has " +
                      std::to_string(N) + ".");
  }
  if (seed.y.rows() < 1 || seed.y.cols() != N) {
    throw SolverError("The seed of a periodic orbit has " + std::to_string(seed.y.cols()) +
                      " states of " + std::to_string(seed.y.rows()) + " values for " +
                      std::to_string(N) + " times.");
  }
  for (Eigen::Index i = 1; i < N; ++i) {
    if (!(seed.x(i) > seed.x(i - 1)) || !std::isfinite(seed.x(i)) || !std::isfinite(seed.x(0))) {
      throw SolverError(
          "The times of a periodic orbit's seed must be finite and strictly "
          "increasing; time " +
          std::to_string(i + 1) + " (" + num(seed.x(i)) + ") follows " + num(seed.x(i - 1)) + ".");
    }
  }
  if (!seed.y.allFinite()) {
    throw SolverError("The seed of a periodic orbit holds a state that is not a finite number.");
  }
  if (o.period && !(*o.period > 0 && std::isfinite(*o.period))) {
    throw SolverError("The first guess of the period must be a positive number, not " +
                      num(*o.period) + ".");
  }
  if (o.phase == PhaseCondition::DerivativeZero &&
      (o.phaseState < 0 || o.phaseState >= seed.y.rows())) {
    throw SolverError("The phase condition names state " + std::to_string(o.phaseState) +
                      " (from 0) of a system of " + std::to_string(seed.y.rows()) + " states.");
  }
}

}  // namespace

// Steps: scale the seed to [0, 1]; pose the problem (with the extra state of the integral phase
// condition, or the derivative condition at s = 0); solve with T as the unknown; then solve
// again with every interval of the final mesh halved, from the solution, for the error
// estimate.
PeriodicOrbit periodicOrbit(const AutonomousRhs& g, const BvpMesh& seed,
                            const PeriodicOrbitOptions& o) {
  checkSeed(seed, o);
  const Eigen::Index n = seed.y.rows(), N = seed.x.size();
  const double t0 = seed.x(0), span = seed.x(N - 1) - t0;
  const bool integral = o.phase == PhaseCondition::Integral;
  const Eigen::Index m = integral ? n + 1 : n;  // states of the boundary-value problem

  BvpMesh guess;
  guess.x = (seed.x.array() - t0) / span;
  guess.x(0) = 0;
  guess.x(N - 1) = 1;
  guess.y = Matrix::Zero(m, N);
  guess.y.topRows(n) = seed.y;

  Vector y(n), gy(n), r(n), dr(n);
  Reference ref;
  if (integral) {
    ref.s.assign(guess.x.data(), guess.x.data() + N);
    ref.y = seed.y;
    ref.dy.resize(n, N);
    for (Eigen::Index i = 0; i < N; ++i) {
      y = seed.y.col(i);
      g(y, gy);
      ref.dy.col(i) = span * gy;
    }
  }
  const Eigen::Index k = o.phaseState;
  const BvpRhsP f = [&](double s, const Vector& Y, const Vector& p, Vector& dY) {
    y = Y.head(n);
    g(y, gy);
    dY.head(n) = p(0) * gy;
    if (integral) {
      ref.at(s, r, dr);
      dY(n) = (y - r).dot(dr);
    }
  };
  const BcFunP bc = [&](const Vector& ya, const Vector& yb, const Vector&, Vector& res) {
    res.head(n) = ya.head(n) - yb.head(n);
    if (integral) {
      res(n) = ya(n);
      res(n + 1) = yb(n);
    } else {
      y = ya;
      g(y, gy);
      res(n) = gy(k);
    }
  };
  BvpOptions bo;
  bo.RelTol = o.RelTol;
  bo.AbsTol = o.AbsTol;
  bo.NMax = o.NMax;
  // The phase condition's accumulator only fixes the phase, which is free: its accuracy does
  // not bear on the orbit's, and it would otherwise refine the mesh at the seed's points.
  bo.residualStates = n;
  if (integral) {
    bo.BCJacobianP = [n](const Vector&, const Vector&, const Vector&, Matrix& dya, Matrix& dyb,
                         Matrix& dp) {
      dya.setZero(n + 2, n + 1);
      dyb.setZero(n + 2, n + 1);
      dp.setZero(n + 2, 1);
      dya.topLeftCorner(n, n).setIdentity();
      dyb.topLeftCorner(n, n) = -Matrix::Identity(n, n);
      dya(n, n) = 1;
      dyb(n + 1, n) = 1;
    };
  }

  Matrix Jg(n, n);
  if (o.jacobian) {
    // d(T g)/dy = T dg/dy, d(T g)/dT = g; the phase state: d<y - r, r'>/dy = r'.
    bo.FJacobianP = [&](double s, const Vector& Y, const Vector& p, Matrix& dfdy, Matrix& dfdp) {
      y = Y.head(n);
      o.jacobian(y, Jg);
      g(y, gy);
      dfdy.setZero(m, m);
      dfdp.resize(m, 1);
      dfdy.topLeftCorner(n, n) = p(0) * Jg;
      dfdp.col(0).head(n) = gy;
      if (integral) {
        ref.at(s, r, dr);
        dfdy.row(n).head(n) = dr.transpose();
        dfdp(n, 0) = 0;
      }
    };
  }

  PeriodicOrbit out;
  const Vector p0{{o.period.value_or(span)}};
  BvpSolution sol = bvp4c(f, bc, guess, p0, bo, &out.stats);
  const double T = sol.parameters(0);
  if (!(T > 0) || !std::isfinite(T)) {
    throw SolverError("The periodic-orbit solve ended with the period " + num(T) +
                      ", which is not positive: the seed is too far from an orbit.");
  }
  out.period = T;
  out.t = sol.x * T;
  out.y = sol.y.topRows(n);
  out.status = sol.status;
  out.message = sol.message;
  out.maxResidual = sol.maxResidual;
  out.periodError = out.refinedPeriod = std::numeric_limits<double>::quiet_NaN();
  if (!o.estimateError) return out;

  // Every interval of the final mesh halved, the cubic of the solution as the guess.
  BvpStats fineStats;
  const std::vector<double> noBreakpoints;
  const double relTol = std::max(o.RelTol, 100 * std::numeric_limits<double>::epsilon());
  const bvp::Problem pf{f,
                        bc,
                        bo.BCJacobianP,
                        m,
                        1,
                        relTol,
                        o.AbsTol,
                        noBreakpoints,
                        fineStats,
                        0,
                        bo.FJacobianP ? &bo.FJacobianP : nullptr};
  bvp::Collocation c;
  bvp::Workspace w;
  bvp::evaluate(pf, sol.x, sol.y, sol.parameters, c, w);
  const Eigen::Index Nf = sol.x.size();
  Vector xf(2 * Nf - 1);
  for (Eigen::Index i = 0; i + 1 < Nf; ++i) {
    xf(2 * i) = sol.x(i);
    xf(2 * i + 1) = sol.x(i) + (sol.x(i + 1) - sol.x(i)) / 2;
  }
  xf(2 * Nf - 2) = sol.x(Nf - 1);
  Matrix Yf = bvp::interpolate(sol.x, sol.y, c.F, c.Fend, xf);
  Vector Pf = sol.parameters;
  bvp::evaluate(pf, xf, Yf, Pf, c, w);
  const bvp::NewtonOutcome nr =
      bvp::newton(pf, xf, Yf, Pf, c, w, std::max(relTol * kNewtonFactor, 1e-12), 25);
  if (nr.converged) {
    out.periodError = std::abs(Pf(0) - T) * kRichardson;
    out.refinedPeriod = Pf(0) + (Pf(0) - T) / 15;
  }
  return out;
}

}  // namespace solvers
