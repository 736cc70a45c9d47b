// ode23s: a modified Rosenbrock pair of orders 2 and 3, linearly implicit and L-stable. With
// d = 1 / (2 + sqrt 2), W = I - h d J and T = df/dt:
//   k1 = W \ (f0 + h d T),  f1 = f(t + h/2, y + h k1 / 2),  k2 = W \ (f1 - k1) + k1,
//   ynew = y + h k2,  f2 = f(t + h, ynew),
//   k3 = W \ (f2 - e32 (k2 - f1) - 2 (k1 - f0) + h d T),  e32 = 6 + sqrt 2,
// error estimate h (k1 - 2 k2 + k3) / 6. A fresh Jacobian J and time derivative T (finite
// differences) every step, one factorisation of W per attempt. The last evaluation of a step is
// f at its end, which the next step uses as f0. Dense output:
//   y + h (s (1 - s) / (1 - 2d) k1 + s (s - 2d) / (1 - 2d) k2),  s in [0, 1].
#include <Eigen/LU>
#include <algorithm>
#include <cmath>
#include <limits>

#include "solvers/error_norm.h"
#include "solvers/jacobian.h"
#include "solvers/methods.h"
#include "solvers/newton.h"

namespace solvers {

namespace {

const double kD = 1 / (2 + std::sqrt(2.0));
const double kE32 = 6 + std::sqrt(2.0);
// Order of the lower formula of the pair, for the step-size control.
constexpr int kOrder = 2;
// The time increment of T stays this small against the step, so that T does not reach across
// a switch in f that the step itself does not cross.
constexpr double kMaxTimeIncrement = 1e-3;

class Ode23s final : public OneStepMethod {
 public:
  Ode23s() : OneStepMethod(kOrder) {}
  void interpolate(double t, Vector& out) const override;

 private:
  void begin(const Vector& f0) override;
  Trial attempt(double h, double tNew) override;
  void accept() override;
  void restartAfterJump(const Vector& f0) override { m_f0 = f0; }
  void formTimeDerivative(double hAbs);

  Matrix m_J, m_W;
  Eigen::PartialPivLU<Matrix> m_lu;
  FiniteDifferenceJacobian m_jac;
  Vector m_f0, m_T, m_k1, m_k2, m_k3, m_f1, m_f2, m_yTmp, m_yNew, m_rhs, m_err, m_yOld;
  bool m_jCurrent = false;  ///< J and T belong to the current point
  double m_hDone = 0;       ///< signed size of the last accepted step
  double m_dtT = 0;         ///< time increment T was formed with
};

void Ode23s::begin(const Vector& f0) {
  const Eigen::Index n = m_y.size();
  m_f0 = f0;
  for (Vector* v :
       {&m_T, &m_k1, &m_k2, &m_k3, &m_f1, &m_f2, &m_yTmp, &m_yNew, &m_rhs, &m_err, &m_yOld}) {
    v->setZero(n);
  }
  m_J.resize(n, n);
  m_W.resize(n, n);
  m_lu = Eigen::PartialPivLU<Matrix>(n);
  m_jac.resize(n);
  m_jCurrent = false;
  m_hDone = 0;
}

void Ode23s::formTimeDerivative(double hAbs) {
  const double eps = std::numeric_limits<double>::epsilon();
  const double dt =
      std::min(std::sqrt(eps) * std::max(std::abs(m_t), hAbs), kMaxTimeIncrement * hAbs);
  m_dtT = std::abs(
      FiniteDifferenceJacobian::timeDerivative(*m_p, m_t, m_p->dir * dt, m_y, m_f0, m_T, m_f1));
}

Trial Ode23s::attempt(double h, double tNew) {
  Problem& p = *m_p;
  const double hAbs = std::abs(h);
  // J and T once per step, at its start; T again when a retry is much shorter than its
  // increment.
  if (!m_jCurrent) {
    m_jac.compute(p, m_t, m_y, m_f0, m_J);
    formTimeDerivative(hAbs);
    m_jCurrent = true;
  } else if (m_dtT > kMaxTimeIncrement * hAbs) {
    formTimeDerivative(hAbs);
  }
  iterationMatrix(m_J, h * kD, m_W);
  m_lu.compute(m_W);
  ++p.stats.ndecomp;

  m_rhs = m_f0 + (h * kD) * m_T;
  m_k1 = m_lu.solve(m_rhs);
  m_yTmp = m_y + (0.5 * h) * m_k1;
  p.eval(m_t + 0.5 * h, m_yTmp, m_f1);
  m_rhs = m_f1 - m_k1;
  m_k2 = m_lu.solve(m_rhs);
  m_k2 += m_k1;
  m_yNew = m_y + h * m_k2;
  p.eval(tNew, m_yNew, m_f2);
  m_rhs = m_f2 - kE32 * (m_k2 - m_f1) - 2 * (m_k1 - m_f0) + (h * kD) * m_T;
  m_k3 = m_lu.solve(m_rhs);
  m_err = (h / 6) * (m_k1 - 2 * m_k2 + m_k3);
  return {errorNorm(m_err, m_y, m_yNew, p.relTol, p.absTol)};
}

void Ode23s::accept() {
  m_hDone = m_t - m_tOld;
  m_yOld.swap(m_y);
  m_y = m_yNew;  // the last evaluation was at exactly (t(), y())
  m_f0.swap(m_f2);
  m_jCurrent = false;
}

void Ode23s::interpolate(double t, Vector& out) const {
  const double s = (t - m_tOld) / m_hDone;
  const double a = s * (1 - s) / (1 - 2 * kD);
  const double b = s * (s - 2 * kD) / (1 - 2 * kD);
  out = m_yOld + m_hDone * (a * m_k1 + b * m_k2);
}

}  // namespace

std::unique_ptr<Stepper> makeOde23s() { return std::make_unique<Ode23s>(); }

}  // namespace solvers
