// Finite-difference Jacobians with per-column increments that adapt between Jacobians.
#include "solvers/jacobian.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace solvers {

namespace {

const double kEps = std::numeric_limits<double>::epsilon();
// Base relative increment: balances truncation against round-off for a smooth f.
const double kFacBase = std::sqrt(kEps);
// Largest relative increment: beyond it the difference no longer approximates a derivative.
constexpr double kFacMax = 0.1;
// A largest difference below this fraction of f is round-off: the column is formed again.
const double kRoundOff = std::pow(kEps, 0.875);
// Below this fraction the increment is too small for comfort: grow it for the next Jacobian.
const double kSmallDiff = std::pow(kEps, 0.75);
// Above this fraction truncation may dominate: shrink the increment (not below the base).
const double kLargeDiff = std::pow(kEps, 0.25);

bool allFinite(const Vector& v) { return v.allFinite(); }

}  // namespace

void FiniteDifferenceJacobian::resize(Eigen::Index n) {
  m_fac.setConstant(n, kFacBase);
  m_yp.resize(n);
  m_fp.resize(n);
  m_saved.resize(n);
}

void FiniteDifferenceJacobian::column(Problem& p, double t, const Vector& y, const Vector& fy,
                                      Eigen::Index j, double fac, Matrix& J, double& absDiff,
                                      double& scale) {
  const double threshold = p.absTol / p.relTol;
  const double yj = y[j];
  double del = fac * std::max(std::abs(yj), threshold) * p.dir;
  m_yp[j] = yj + del;
  if (m_yp[j] == yj) {
    m_yp[j] = std::nextafter(yj, p.dir * std::numeric_limits<double>::infinity());
  }
  del = m_yp[j] - yj;  // the increment as represented
  p.eval(t, m_yp, m_fp);
  if (!allFinite(m_fp)) {
    // f may be undefined on one side (a square root of a state near zero): try the other side.
    m_yp[j] = yj - del;
    del = m_yp[j] - yj;
    p.eval(t, m_yp, m_fp);
  }
  m_yp[j] = yj;
  absDiff = 0;
  scale = 0;
  for (Eigen::Index i = 0; i < fy.size(); ++i) {
    const double d = m_fp[i] - fy[i];
    J(i, j) = d / del;
    if (std::abs(d) > absDiff) {
      absDiff = std::abs(d);
      scale = std::max(std::abs(m_fp[i]), std::abs(fy[i]));
    }
  }
}

void FiniteDifferenceJacobian::compute(Problem& p, double t, const Vector& y, const Vector& fy,
                                       Matrix& J) {
  if (p.hasJacobian()) {
    p.jacobian(t, y, J);
    ++p.stats.njev;
    return;
  }
  const Eigen::Index n = y.size();
  if (m_fac.size() != n) resize(n);
  J.resize(n, n);
  m_yp = y;
  for (Eigen::Index j = 0; j < n; ++j) {
    double fac = m_fac[j];
    double absDiff = 0, scale = 0;
    column(p, t, y, fy, j, fac, J, absDiff, scale);
    if (absDiff <= kRoundOff * scale && fac < kFacMax) {
      // Round-off (or no change at all): form the column again with a much larger increment
      // and keep it when its difference stands out more. A column that stays zero keeps the
      // larger increment, so a column that is truly zero stops costing retries once the
      // increment reaches its largest value.
      m_saved = J.col(j);
      const double facBig = std::min(std::sqrt(fac), kFacMax);
      double absBig = 0, scaleBig = 0;
      column(p, t, y, fy, j, facBig, J, absBig, scaleBig);
      if (std::isfinite(absBig) && absBig > absDiff) {
        fac = facBig;
        absDiff = absBig;
        scale = scaleBig;
      } else {
        J.col(j) = m_saved;
        if (absDiff == 0) fac = facBig;
      }
    }
    if (absDiff > kLargeDiff * scale) {
      fac = std::max(0.1 * fac, kFacBase);
    } else if (absDiff > 0 && absDiff < kSmallDiff * scale) {
      fac = std::min(10 * fac, kFacMax);
    }
    m_fac[j] = fac;
  }
  ++p.stats.njev;
}

double FiniteDifferenceJacobian::timeDerivative(Problem& p, double t, double dt, const Vector& y,
                                                const Vector& fy, Vector& dfdt, Vector& work) {
  double tp = t + dt;
  if (tp == t) tp = std::nextafter(t, dt * std::numeric_limits<double>::infinity());
  dt = tp - t;
  p.eval(tp, y, work);
  dfdt = (work - fy) / dt;
  return dt;
}

}  // namespace solvers
