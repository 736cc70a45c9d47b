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
#include "solvers/implicit_stage.h"
#include "solvers/methods.h"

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
  // The slopes before the jump say nothing of the third derivative after it.
  void restartAfterJump(const Vector& f0) override {
    m_f = f0;
    m_hasPrev = false;
  }

  ImplicitStages m_stages;
  Vector m_f, m_fNew, m_fPrev, m_yOld, m_yNew, m_a, m_est, m_err;
  bool m_hasPrev = false;  ///< m_fPrev holds the slope at tOld (false before the first step)
};

void Ode23t::begin(const Vector& f0) {
  const Eigen::Index n = m_y.size();
  m_yOld = m_y;
  m_f = f0;
  m_fNew = f0;
  for (Vector* v : {&m_fPrev, &m_yNew, &m_a, &m_est, &m_err}) v->setZero(n);
  m_hasPrev = false;
  m_stages.start(*m_p, m_t, m_y, f0);
}

Trial Ode23t::attempt(double h, double tNew) {
  Problem& p = *m_p;
  const double c = h / 2;
  m_a = m_y + c * m_f;
  m_stages.setWeights(m_y);
  // Predictor: y + W^-1 h f, a linearly implicit Euler step. It follows the smooth components
  // and does not carry across the step the slopes of stiff components, which the trapezoidal
  // rule leaves undamped (an extrapolation along them is far off).
  const auto predict = [&](const Eigen::PartialPivLU<Matrix>& lu, Vector& y) {
    m_est = h * m_f;
    y = lu.solve(m_est);
    y += m_y;
  };
  if (!m_stages.solve(tNew, m_a, c, m_yNew, predict)) return {0, false};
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
  m_err = m_stages.lu().solve(m_est);
  return {errorNorm(m_err, m_y, m_yNew, p.relTol, p.absTol)};
}

void Ode23t::accept() {
  m_fPrev.swap(m_f);
  m_f.swap(m_fNew);
  m_yOld.swap(m_y);
  m_y = m_yNew;
  m_hasPrev = true;
  m_stages.stepAccepted();
}

void Ode23t::interpolate(double t, Vector& out) const {
  hermite(m_tOld, m_t - m_tOld, m_yOld, m_fPrev, m_y, m_f, t, out);
}

}  // namespace

std::unique_ptr<Stepper> makeOde23t() { return std::make_unique<Ode23t>(); }

}  // namespace solvers
