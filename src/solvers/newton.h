// Simplified Newton iteration for the implicit stages of the stiff methods. Every stage has the
// form y = a + c f(t, y) with a known vector a and a coefficient c (h times a method constant);
// the iteration matrix I - c J is factored once by the caller and reused over the iterations,
// and a convergence-rate test stops the iteration early when it would not converge in time.
#pragma once

#include <Eigen/LU>

#include "solvers/stepper.h"

namespace solvers {

/// The iteration matrix W = I - c J written into W.
inline void iterationMatrix(const Matrix& J, double c, Matrix& W) {
  W = -c * J;
  W.diagonal().array() += 1.0;
}

/// Writes the weights of the iteration's norm: 1 / (relTol * max(|y_i|, AbsTol/RelTol)), so
/// that an increment of norm 1 is as large as the error tolerance.
inline void newtonWeights(const Problem& p, const Vector& y, Vector& w) {
  const double threshold = p.absTol / p.relTol;
  w = (p.relTol * y.cwiseAbs().cwiseMax(threshold)).cwiseInverse();
}

/// Returns max_i |v_i| w_i; NaN when a term is not a number.
inline double weightedMaxNorm(const Eigen::Ref<const Vector>& v, const Vector& w) {
  double norm = 0;
  for (Eigen::Index i = 0; i < v.size(); ++i) {
    const double r = std::abs(v[i]) * w[i];
    if (!(r <= norm)) norm = r;  // NaN propagates
  }
  return norm;
}

class SimplifiedNewton {
 public:
  /// Sizes the work space for n states.
  void resize(Eigen::Index n);

  /// Iterates y <- y + W^-1 (a + c f(t, y) - y) from the predictor in y, with lu the factored
  /// W = I - c J. Increments are measured by weightedMaxNorm with w; the iteration has
  /// converged when the estimated remaining error is at most tol. Returns false when it
  /// diverges, converges too slowly, or f gives a value that is not a number; y then holds
  /// the last iterate.
  bool solve(Problem& p, double t, const Vector& a, double c, const Eigen::PartialPivLU<Matrix>& lu,
             const Vector& w, double tol, Vector& y);

  /// f at the predictor of the latest solve (the first evaluation it made).
  const Vector& fAtPredictor() const { return m_fFirst; }
  /// Iterations of the latest solve.
  int iterations() const { return m_iterations; }
  /// Forgets the convergence rate carried between solves (after a fresh Jacobian).
  void resetRate() { m_rate = 1; }

  /// Largest number of iterations of one solve.
  static constexpr int kMaxIterations = 4;

 private:
  Vector m_f, m_rhs, m_dy, m_fFirst;
  double m_rate = 1;  ///< estimate of the contraction rate, carried between solves
  int m_iterations = 0;
};

/// Returns the tolerance of the Newton iteration, in units of the error tolerance: well below the
/// local error, never below what rounding allows.
double newtonTolerance(double relTol);

}  // namespace solvers
