// The implicit-stage solver of the stiff methods: Jacobian kept across steps, iteration matrix
// factored per coefficient, Jacobian formed again after a failure with an old one.
#include "solvers/implicit_stage.h"

namespace solvers {

void ImplicitStages::start(Problem& p, double t0, const Vector& y0, const Vector& f0) {
  const Eigen::Index n = y0.size();
  m_p = &p;
  m_J.resize(n, n);
  m_W.resize(n, n);
  m_lu = Eigen::PartialPivLU<Matrix>(n);
  m_luValid = false;
  m_jac.resize(n);
  m_newton.resize(n);
  m_newton.resetRate();
  m_w.setZero(n);
  m_pred.setZero(n);
  m_tol = newtonTolerance(p.relTol);
  m_jac.compute(p, t0, y0, f0, m_J);
  m_jCurrent = true;
}

const Eigen::PartialPivLU<Matrix>& ImplicitStages::factor(double c) {
  if (!m_luValid || c != m_luC) {
    iterationMatrix(m_J, c, m_W);
    m_lu.compute(m_W);
    ++m_p->stats.ndecomp;
    m_luC = c;
    m_luValid = true;
  }
  return m_lu;
}

bool ImplicitStages::refresh(double t) {
  if (m_jCurrent || !m_newton.fAtPredictor().allFinite()) {
    // A Jacobian formed where f was not finite is of no use: form it again at the next try.
    if (!m_J.allFinite()) m_jCurrent = false;
    return false;
  }
  m_jac.compute(*m_p, t, m_pred, m_newton.fAtPredictor(), m_J);
  m_jCurrent = true;
  m_luValid = false;
  m_newton.resetRate();
  return true;
}

}  // namespace solvers
