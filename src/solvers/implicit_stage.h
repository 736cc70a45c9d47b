// The implicit stages of the stiff methods (ode23t, ode23tb, ode15s): each solves
// y = a + c f(t, y) by simplified Newton with W = I - c J. The Jacobian J is kept across steps;
// W is factored again whenever c changes (a new step size or order); a Newton failure with a
// Jacobian from an earlier step forms J again at the predictor and solves the stage once more.
#pragma once

#include <Eigen/LU>

#include "solvers/jacobian.h"
#include "solvers/newton.h"
#include "solvers/stepper.h"

namespace solvers {

class ImplicitStages {
 public:
  /// Sizes the work space for y0 and forms J at the start, given f0 = f(t0, y0).
  void start(Problem& p, double t0, const Vector& y0, const Vector& f0);

  /// Factors W = I - c J unless it is factored for this c already; returns the factors.
  const Eigen::PartialPivLU<Matrix>& factor(double c);

  /// Sets the weights of the Newton norm from the state at the step's start.
  void setWeights(const Vector& y) { newtonWeights(*m_p, y, m_w); }

  /// Solves y = a + c f(t, y). predict(lu, y) writes the predictor into y (it may leave y as
  /// given); lu are the factors of W, which the predictor may use. After a failure with an
  /// old Jacobian, J is formed again at the predictor and the stage solved once more from a
  /// predictor made anew. Returns false when the iteration fails with a fresh Jacobian; y is
  /// then the last iterate.
  template <class Predict>
  bool solve(double t, const Vector& a, double c, Vector& y, Predict&& predict) {
    for (;;) {
      const auto& lu = factor(c);
      predict(lu, y);
      m_pred = y;
      if (m_newton.solve(*m_p, t, a, c, lu, m_w, m_tol, y)) return true;
      if (!refresh(t)) return false;
      y = m_pred;
    }
  }

  /// Solves y = a + c f(t, y) from the predictor given in y.
  bool solve(double t, const Vector& a, double c, Vector& y) {
    return solve(t, a, c, y, [](const Eigen::PartialPivLU<Matrix>&, Vector&) {});
  }

  /// The factors of the latest W.
  const Eigen::PartialPivLU<Matrix>& lu() const { return m_lu; }

  /// After an accepted step the Jacobian belongs to an earlier step.
  void stepAccepted() { m_jCurrent = false; }

 private:
  /// After a failed iteration: forms J again at the predictor when it is old and f there is
  /// finite, and returns true; otherwise returns false (and marks a non-finite J as old, so
  /// that the next try forms it again).
  bool refresh(double t);

  Problem* m_p = nullptr;
  Matrix m_J, m_W;
  Eigen::PartialPivLU<Matrix> m_lu;
  double m_luC = 0;         ///< c of the factored W
  bool m_luValid = false;   ///< m_lu holds the factors of W for m_luC and the current J
  bool m_jCurrent = false;  ///< J was formed during the current step
  FiniteDifferenceJacobian m_jac;
  SimplifiedNewton m_newton;
  Vector m_w;     ///< weights of the Newton norm
  Vector m_pred;  ///< predictor of the latest solve
  double m_tol = 0;
};

}  // namespace solvers
