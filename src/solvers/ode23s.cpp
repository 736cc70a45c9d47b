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
#include "solvers/initial_step.h"
#include "solvers/jacobian.h"
#include "solvers/methods.h"
#include "solvers/newton.h"
#include "solvers/step_control.h"

namespace solvers {

namespace {

const double kD = 1 / (2 + std::sqrt(2.0));
const double kE32 = 6 + std::sqrt(2.0);
// Order of the lower formula of the pair, for the step-size control.
constexpr int kOrder = 2;
// The time increment of T stays this small against the step, so that T does not reach across
// a switch in f that the step itself does not cross.
constexpr double kMaxTimeIncrement = 1e-3;

class Ode23s final : public Stepper {
 public:
  void start(Problem& p, double t0, const Vector& y0, const Vector& f0,
             const StepLimits& lim) override;
  bool step(const StepLimits& lim) override;
  void interpolate(double t, Vector& out) const override;

 private:
  void formTimeDerivative(double hAbs);

  Problem* m_p = nullptr;
  Matrix m_J, m_W;
  Eigen::PartialPivLU<Matrix> m_lu;
  FiniteDifferenceJacobian m_jac;
  Vector m_f0, m_T, m_k1, m_k2, m_k3, m_f1, m_f2, m_yTmp, m_yNew, m_rhs, m_err, m_yOld;
  double m_h = 0;      ///< next step size (positive)
  double m_hDone = 0;  ///< signed size of the last accepted step
  double m_dtT = 0;    ///< time increment T was formed with
};

void Ode23s::start(Problem& p, double t0, const Vector& y0, const Vector& f0,
                   const StepLimits& lim) {
  const Eigen::Index n = y0.size();
  m_p = &p;
  m_t = m_tOld = t0;
  m_y = y0;
  m_message.clear();
  m_messageId.clear();
  m_f0 = f0;
  for (Vector* v :
       {&m_T, &m_k1, &m_k2, &m_k3, &m_f1, &m_f2, &m_yTmp, &m_yNew, &m_rhs, &m_err, &m_yOld}) {
    v->setZero(n);
  }
  m_J.resize(n, n);
  m_W.resize(n, n);
  m_lu = Eigen::PartialPivLU<Matrix>(n);
  m_jac.resize(n);
  m_h = initialStep(y0, f0, t0, lim.tEnd - t0, lim.hMax, p.relTol, p.absTol, kOrder);
  m_hDone = 0;
}

void Ode23s::formTimeDerivative(double hAbs) {
  const double eps = std::numeric_limits<double>::epsilon();
  const double dt =
      std::min(std::sqrt(eps) * std::max(std::abs(m_t), hAbs), kMaxTimeIncrement * hAbs);
  m_dtT = std::abs(
      FiniteDifferenceJacobian::timeDerivative(*m_p, m_t, m_p->dir * dt, m_y, m_f0, m_T, m_f1));
}

bool Ode23s::step(const StepLimits& lim) {
  Problem& p = *m_p;
  const int dir = p.dir;
  m_jac.compute(p, m_t, m_y, m_f0, m_J);
  double hAbs = m_h;
  bool toEnd = false;
  auto clip = [&] { hAbs = fitToEnd(hAbs, std::abs(lim.tEnd - m_t), lim.hMax, toEnd); };
  clip();
  formTimeDerivative(hAbs);
  bool rejected = false;
  for (;;) {
    const double hMin = minStep(m_t);
    if (hAbs < hMin && !toEnd) return stepTooSmall(hMin);
    const double tNew = toEnd ? lim.tEnd : m_t + dir * hAbs;
    const double h = tNew - m_t;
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
    const double err = errorNorm(m_err, m_y, m_yNew, p.relTol, p.absTol);

    if (!(err <= p.relTol)) {
      ++p.stats.failedSteps;
      hAbs *= shrinkFactor(err, p.relTol, kOrder, !rejected);
      rejected = true;
      clip();
      if (m_dtT > kMaxTimeIncrement * hAbs) formTimeDerivative(hAbs);
      continue;
    }
    m_tOld = m_t;
    m_t = tNew;
    m_hDone = h;
    m_yOld.swap(m_y);
    m_y = m_yNew;  // the last evaluation was at exactly (m_t, m_y)
    m_f0.swap(m_f2);
    m_h = rejected ? hAbs : hAbs * growthFactor(err, p.relTol, kOrder);
    return true;
  }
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
