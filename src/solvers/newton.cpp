// Simplified Newton iteration with a convergence-rate test.
#include "solvers/newton.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace solvers {

namespace {

// A rate at or above this means the iteration does not contract usefully.
constexpr double kDivergentRate = 0.9;
// The carried rate decays at most this fast, so one lucky solve does not end the next one after
// a single iteration.
constexpr double kRateDecay = 0.3;
// The carried rate is trusted down to this floor only: after a single iteration the rate of this
// solve is unknown, and an old Jacobian can make it far worse than the one remembered.
constexpr double kFirstRateFloor = 0.2;
// Iteration error allowed, as a fraction of the local error tolerance: small against the error
// the step may make, large enough that a converging iteration is seldom cut short.
constexpr double kTolerance = 0.1;

}  // namespace

void SimplifiedNewton::resize(Eigen::Index n) {
  m_f.resize(n);
  m_rhs.resize(n);
  m_dy.resize(n);
  m_fFirst.resize(n);
}

bool SimplifiedNewton::solve(Problem& p, double t, const Vector& a, double c,
                             const Eigen::PartialPivLU<Matrix>& lu, const Vector& w, double tol,
                             Vector& y) {
  double prevNorm = 0;
  for (int it = 1; it <= kMaxIterations; ++it) {
    m_iterations = it;
    p.eval(t, y, m_f);
    if (it == 1) m_fFirst = m_f;
    m_rhs = a + c * m_f - y;
    m_dy = lu.solve(m_rhs);
    const double norm = weightedMaxNorm(m_dy, w);
    if (!std::isfinite(norm)) return false;
    y += m_dy;
    if (norm == 0) return true;
    if (it == 1) {
      if (norm * std::min(1.0, std::max(kFirstRateFloor, m_rate)) <= tol) return true;
    } else {
      const double rate = norm / prevNorm;
      m_rate = std::max(kRateDecay * m_rate, rate);
      if (!(rate < kDivergentRate)) return false;
      if (rate / (1 - rate) * norm <= tol) return true;
    }
    prevNorm = norm;
  }
  return false;
}

double newtonTolerance(double relTol) {
  const double eps = std::numeric_limits<double>::epsilon();
  return std::max(10 * eps / relTol, kTolerance);
}

}  // namespace solvers
