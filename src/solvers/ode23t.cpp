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
#include "solvers/jacobian.h"
#include "solvers/methods.h"
#include "solvers/newton.h"

namespace solvers {

namespace {

constexpr int kOrder = 2;

class Ode23t final : public OneStepMethod {
 public:
  Ode23t() : OneStepMethod(kOrder) {}
  void interpolate(double t, Vector& out) const override;

 private:
  void begin(const Vector& f0) override;
  Trial attempt(double h, double tNew) override;
  void accept() override;

  Matrix m_J, m_W;
  Eigen::PartialPivLU<Matrix> m_lu;
  double m_luC = 0;
  bool m_luValid = false;
  bool m_jCurrent = false;
  FiniteDifferenceJacobian m_jac;
  SimplifiedNewton m_newton;
  Vector m_f, m_fNew, m_fPrev, m_yOld, m_yNew, m_yPred, m_a, m_w, m_est, m_err;
  bool m_hasPrev = false;  ///< m_fPrev holds the slope at tOld (false before the first step)
  double m_newtonTol = 0;
};

void Ode23t::begin(const Vector& f0) {
  Problem& p = *m_p;
  const Eigen::Index n = m_y.size();
  m_yOld = m_y;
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
  m_jac.compute(p, m_t, m_y, f0, m_J);
  m_jCurrent = true;
}

Trial Ode23t::attempt(double h, double tNew) {
  Problem& p = *m_p;
  const double c = h / 2;
  for (;;) {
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
    if (m_newton.solve(p, tNew, m_a, c, m_lu, m_w, m_newtonTol, m_yNew)) break;
    if (!m_jCurrent && m_newton.fAtPredictor().allFinite()) {
      // An old Jacobian may be why: form it again at the predictor and retry the same step.
      m_jac.compute(p, tNew, m_yPred, m_newton.fAtPredictor(), m_J);
      m_jCurrent = true;
      m_luValid = false;
      m_newton.resetRate();
      continue;
    }
    // A Jacobian formed where f was not finite is of no use: form it again at the next try.
    if (!m_J.allFinite()) m_jCurrent = false;
    return {0, false};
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
  return {errorNorm(m_err, m_y, m_yNew, p.relTol, p.absTol)};
}

void Ode23t::accept() {
  m_fPrev.swap(m_f);
  m_f.swap(m_fNew);
  m_yOld.swap(m_y);
  m_y = m_yNew;
  m_hasPrev = true;
  m_jCurrent = false;
}

void Ode23t::interpolate(double t, Vector& out) const {
  hermite(m_tOld, m_t - m_tOld, m_yOld, m_fPrev, m_y, m_f, t, out);
}

}  // namespace

std::unique_ptr<Stepper> makeOde23t() { return std::make_unique<Ode23t>(); }

}  // namespace solvers
