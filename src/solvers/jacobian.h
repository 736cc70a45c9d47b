// Jacobians of the right-hand side for the stiff methods: the problem's own Jacobian function
// when it has one, else finite differences column by column, with an increment per column that
// adapts from one Jacobian to the next: a column that comes out as round-off is formed again
// with a larger increment, and a column whose differences are large gets a smaller increment
// next time. Every difference column is one counted evaluation of f.
#pragma once

#include "solvers/stepper.h"

namespace solvers {

class FiniteDifferenceJacobian {
 public:
  /// Sizes the work space for n states and resets the increments.
  void resize(Eigen::Index n);

  /// Writes df/dy at (t, y) into J, given fy = f(t, y). Counts one Jacobian in p.stats.njev.
  void compute(Problem& p, double t, const Vector& y, const Vector& fy, Matrix& J);

  /// Writes df/dt at (t, y) into dfdt by a forward difference of size |dt| (toward dt's sign),
  /// given fy = f(t, y). Returns the increment actually used.
  static double timeDerivative(Problem& p, double t, double dt, const Vector& y, const Vector& fy,
                               Vector& dfdt, Vector& work);

 private:
  /// Forms column j with the relative increment fac; returns the largest difference |fp - fy|
  /// and its row scale, both zero when f did not change.
  void column(Problem& p, double t, const Vector& y, const Vector& fy, Eigen::Index j, double fac,
              Matrix& J, double& absDiff, double& scale);

  Vector m_fac;    ///< relative increment of each column, kept between Jacobians
  Vector m_yp;     ///< perturbed state
  Vector m_fp;     ///< f at the perturbed state
  Vector m_saved;  ///< a column kept while it is formed again
};

}  // namespace solvers
