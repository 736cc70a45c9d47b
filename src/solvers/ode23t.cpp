// ode23t: the trapezoidal rule y1 = y0 + h/2 (f0 + f1), second order and A-stable without
// numerical damping, solved by simplified Newton with W = I - (h/2) J. The Jacobian is kept
// across steps and formed again when the iteration fails with an old one; W is factored for
// every new step size. The slope at the new point is the one the formula implies,
// f1 = 2 (y1 - y0) / h - f0, not f evaluated at the last Newton iterate, so that iteration errors
// in stiff components are not multiplied by their large eigenvalues.
//
// Local error: -h^3/12 y''', with y''' = f'' estimated by twice the second divided difference of
// the slopes at the last three points, filtered through W^-1 so that stiff components do not
// inflate it. The first step has no earlier point and uses the first-order difference
// h/2 (f1 - f0) instead, which errs on the safe side. Dense output: the cubic Hermite
// interpolant from y and slope at both ends of the step.
#include <Eigen/LU>
#include <algorithm>
#include <cmath>

#include "solvers/error_norm.h"
#include "solvers/hermite.h"
#include "solvers/initial_step.h"
#include "solvers/jacobian.h"
#include "solvers/methods.h"
#include "solvers/newton.h"
#include "solvers/step_control.h"

namespace solvers {

namespace {

constexpr int kOrder = 2;
// Shrink after a Newton failure with a fresh Jacobian.
constexpr double kNewtonShrink = 0.3;

class Ode23t final : public Stepper {
 public:
  void start(Problem& p, double t0, const Vector& y0, const Vector& f0,
             const StepLimits& lim) override;
  bool step(const StepLimits& lim) override;
  void interpolate(double t, Vector& out) const override;

 private:
  Problem* m_p = nullptr;
  Matrix m_J, m_W;
  Eigen::PartialPivLU<Matrix> m_lu;
  double m_luC = 0;
  bool m_luValid = false;
  bool m_jCurrent = false;
  FiniteDifferenceJacobian m_jac;
  SimplifiedNewton m_newton;
  Vector m_f, m_fNew, m_fPrev, m_yOld, m_yNew, m_yPred, m_a, m_w, m_est, m_err;
  bool m_hasPrev = false;  ///< m_fPrev holds the slope at tOld (false before the first step)
  double m_h = 0;          ///< next step size (positive)
  double m_newtonTol = 0;
};

void Ode23t::start(Problem& p, double t0, const Vector& y0, const Vector& f0,
                   const StepLimits& lim) {
  const Eigen::Index n = y0.size();
  m_p = &p;
  m_t = m_tOld = t0;
  m_y = y0;
  m_yOld = y0;
  m_message.clear();
  m_messageId.clear();
  m_f = f0;
  m_fNew = f0;
  for (Vector* v : {&m_fPrev, &m_yNew, &m_yPred, &m_a, &m_w, &m_est, &m_err}) v->setZero(n);
  m_hasPrev = false;
  m_J.resize(n, n);
  m_W.resize(n, n);
  m_lu = Eigen::PartialPivLU<Matrix>(n);
  m_luValid = false;
  m_jac.resize(n);
  m_newton.resize(n);
  m_newton.resetRate();
  m_newtonTol = newtonTolerance(p.relTol);
  m_h = initialStep(y0, f0, t0, lim.tEnd - t0, lim.hMax, p.relTol, p.absTol, kOrder);
  m_jac.compute(p, t0, y0, f0, m_J);
  m_jCurrent = true;
}

bool Ode23t::step(const StepLimits& lim) {
  Problem& p = *m_p;
  const int dir = p.dir;
  double hAbs = m_h;
  bool rejected = false;
  for (;;) {
    const double hMin = minStep(m_t);
    bool toEnd = false;
    hAbs = fitToEnd(hAbs, std::abs(lim.tEnd - m_t), lim.hMax, toEnd);
    if (hAbs < hMin && !toEnd) return stepTooSmall(hMin);
    const double tNew = toEnd ? lim.tEnd : m_t + dir * hAbs;
    const double h = tNew - m_t;
    const double c = h / 2;
    if (!m_luValid || c != m_luC) {
      iterationMatrix(m_J, c, m_W);
      m_lu.compute(m_W);
      ++p.stats.ndecomp;
      m_luC = c;
      m_luValid = true;
    }
    // Predictor: y + W^-1 h f, a linearly implicit Euler step. It follows the smooth components
    // and does not carry across the step the slopes of stiff components, which the
    // trapezoidal rule leaves undamped (an extrapolation along them is far off).
    m_est = h * m_f;
    m_yPred = m_lu.solve(m_est);
    m_yPred += m_y;
    m_yNew = m_yPred;
    m_a = m_y + c * m_f;
    newtonWeights(p, m_y, m_w);
    if (!m_newton.solve(p, tNew, m_a, c, m_lu, m_w, m_newtonTol, m_yNew)) {
      if (!m_jCurrent && m_newton.fAtPredictor().allFinite()) {
        // An old Jacobian may be why: form it again at the predictor and retry the same step.
        m_jac.compute(p, tNew, m_yPred, m_newton.fAtPredictor(), m_J);
        m_jCurrent = true;
        m_luValid = false;
        m_newton.resetRate();
        continue;
      }
      ++p.stats.failedSteps;
      hAbs *= kNewtonShrink;
      rejected = true;
      // A Jacobian formed where f was not finite is of no use: form it again at the next try.
      if (!m_J.allFinite()) m_jCurrent = false;
      continue;
    }
    m_fNew = (m_yNew - m_y) / c - m_f;

    // Local error estimate, filtered through W^-1.
    if (m_hasPrev) {
      // f[tOld, t, tNew] from the slopes; y''' is about twice it.
      const double hPrev = m_t - m_tOld;
      m_est = ((m_fNew - m_f) / h - (m_f - m_fPrev) / hPrev) / (tNew - m_tOld);
      m_est *= h * h * h / 6;
    } else {
      m_est = c * (m_fNew - m_f);
    }
    m_err = m_lu.solve(m_est);
    const double err = errorNorm(m_err, m_y, m_yNew, p.relTol, p.absTol);
    if (!(err <= p.relTol)) {
      ++p.stats.failedSteps;
      hAbs *= shrinkFactor(err, p.relTol, kOrder, !rejected);
      rejected = true;
      continue;
    }
    m_tOld = m_t;
    m_t = tNew;
    m_fPrev.swap(m_f);
    m_f.swap(m_fNew);
    m_yOld.swap(m_y);
    m_y = m_yNew;
    m_hasPrev = true;
    m_jCurrent = false;
    m_h = rejected ? hAbs : hAbs * growthFactor(err, p.relTol, kOrder);
    return true;
  }
}

void Ode23t::interpolate(double t, Vector& out) const {
  hermite(m_tOld, m_t - m_tOld, m_yOld, m_fPrev, m_y, m_f, t, out);
}

}  // namespace

std::unique_ptr<Stepper> makeOde23t() { return std::make_unique<Ode23t>(); }

}  // namespace solvers
