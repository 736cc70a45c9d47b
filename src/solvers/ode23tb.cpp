// ode23tb: TR-BDF2, an L-stable one-step method of order 2. With gamma = 2 - sqrt 2 and
// d = gamma / 2, a trapezoidal stage to t + gamma h,
//   yg = y0 + d h (f0 + fg),
// then a BDF2 stage to t + h, written in its equivalent one-step form
//   y1 = y0 + w h (f0 + fg) + d h f1,  w = (1 - d) / 2 = sqrt 2 / 4.
// Both stages are solved by simplified Newton with the same W = I - d h J. The slopes fg and f1
// are the ones the stage equations imply, not f at the last Newton iterate. The error is the
// difference to the embedded third-order weights ((1 - w)/3, (3w + 1)/3, d/3),
//   h ((4w - 1)/3 f0 - 1/3 fg + 2d/3 f1),
// filtered through W^-1. The Jacobian is kept across steps and formed again when the iteration
// fails with an old one. Dense output: cubic Hermite interpolation on each of the two stages.
#include <Eigen/LU>
#include <algorithm>
#include <cmath>

#include "solvers/error_norm.h"
#include "solvers/hermite.h"
#include "solvers/implicit_stage.h"
#include "solvers/methods.h"

namespace solvers {

namespace {

const double kGamma = 2 - std::sqrt(2.0);
const double kD = kGamma / 2;
const double kW = std::sqrt(2.0) / 4;
const double kE0 = (4 * kW - 1) / 3;
const double kEg = -1.0 / 3;
const double kE1 = 2 * kD / 3;
constexpr int kOrder = 2;

class Ode23tb final : public OneStepMethod {
 public:
  Ode23tb() : OneStepMethod(kOrder) {}
  void interpolate(double t, Vector& out) const override;

 private:
  void begin(const Vector& f0) override;
  Trial attempt(double h, double tNew) override;
  void accept() override;
  void restartAfterJump(const Vector& f0) override { m_f = f0; }

  ImplicitStages m_stages;
  // State at the start of the last step (y0, f0), the stage (yg, fg), the end (m_y, m_f).
  Vector m_f, m_yOld, m_fOld, m_yg, m_fg, m_yNew, m_fNew, m_a, m_est, m_err;
  double m_tg = 0;     ///< time of the trapezoidal stage of the last step
  double m_tgNew = 0;  ///< time of the trapezoidal stage of the latest trial
};

void Ode23tb::begin(const Vector& f0) {
  const Eigen::Index n = m_y.size();
  m_tg = m_t;
  m_f = f0;
  for (Vector* v : {&m_yOld, &m_fOld, &m_yg, &m_fg, &m_yNew, &m_fNew, &m_a, &m_est, &m_err}) {
    v->setZero(n);
  }
  m_stages.start(*m_p, m_t, m_y, f0);
}

Trial Ode23tb::attempt(double h, double tNew) {
  Problem& p = *m_p;
  const double c = kD * h;
  m_tgNew = m_t + kGamma * h;
  m_stages.setWeights(m_y);

  // Trapezoidal stage.
  m_yg = m_y + (kGamma * h) * m_f;
  m_a = m_y + c * m_f;
  bool ok = m_stages.solve(m_tgNew, m_a, c, m_yg);
  if (ok) {
    m_fg = (m_yg - m_a) / c;
    // BDF2 stage, predicted by the Hermite cubic through both ends of the first stage.
    hermite(m_t, kGamma * h, m_y, m_f, m_yg, m_fg, tNew, m_yNew);
    m_a = m_y + (kW * h) * (m_f + m_fg);
    ok = m_stages.solve(tNew, m_a, c, m_yNew);
  }
  if (!ok) return {0, false};
  m_fNew = (m_yNew - m_a) / c;

  m_est = h * (kE0 * m_f + kEg * m_fg + kE1 * m_fNew);
  m_err = m_stages.lu().solve(m_est);
  return {errorNorm(m_err, m_y, m_yNew, p.relTol, p.absTol)};
}

void Ode23tb::accept() {
  m_tg = m_tgNew;
  m_yOld.swap(m_y);
  m_fOld.swap(m_f);
  m_y = m_yNew;
  m_f = m_fNew;
  m_stages.stepAccepted();
}

void Ode23tb::interpolate(double t, Vector& out) const {
  if ((t - m_tg) * (m_t - m_tOld) <= 0) {
    hermite(m_tOld, m_tg - m_tOld, m_yOld, m_fOld, m_yg, m_fg, t, out);
  } else {
    hermite(m_tg, m_t - m_tg, m_yg, m_fg, m_y, m_f, t, out);
  }
}

}  // namespace

std::unique_ptr<Stepper> makeOde23tb() { return std::make_unique<Ode23tb>(); }

}  // namespace solvers
