// The stepper of ode113: variable-order (1 to 12), variable-step Adams-Bashforth-Moulton in PECE
// form with local extrapolation, on the modified divided differences of Shampine and Gordon.
// Step changes need no restart: the coefficients are recomputed from the past step sizes.
#pragma once

#include <array>

#include "solvers/stepper.h"

namespace solvers {

class AdamsStepper final : public Stepper {
 public:
  static constexpr int kMaxOrder = 12;

  void start(Problem& p, double t0, const Vector& y0, const Vector& f0,
             const StepLimits& lim) override;
  bool step(const StepLimits& lim) override;
  void interpolate(double t, Vector& out) const override;

  /// Order of the latest accepted step.
  int lastOrder() const { return m_kold; }

 private:
  using Coeffs = std::array<double, kMaxOrder + 2>;  // indexed from 1, as in the formulas

  void computeCoefficients();
  void restoreDifferences();

  Problem* m_p = nullptr;
  Eigen::MatrixXd m_phi;  ///< modified divided differences, columns 1 to 16 (0 unused)
  Vector m_pred;          ///< predicted state
  Vector m_yp;            ///< derivative at the current point
  Vector m_wt;            ///< error weights of the current step
  Coeffs m_psi{}, m_alpha{}, m_beta{}, m_sig{}, m_v{}, m_w{}, m_g{};
  double m_h = 0;        ///< step to try next (signed)
  double m_hold = 0;     ///< step of the latest accepted step
  int m_k = 1;           ///< order of the next step
  int m_kold = 0;        ///< order of the latest accepted step
  int m_ns = 0;          ///< number of steps taken with the current step size, up to m_kold + 1
  bool m_phase1 = true;  ///< start phase: raise the order and double the step each step
  bool m_nornd = true;   ///< no compensated summation needed at this tolerance
};

}  // namespace solvers
