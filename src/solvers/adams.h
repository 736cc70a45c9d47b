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
  /// Starts again at order 1 from the current point.
  void restart(const Vector& f0, const StepLimits& lim) override {
    const Vector y = m_y;
    start(*m_p, m_t, y, f0, lim);
  }

  /// Order of the latest accepted step.
  int lastOrder() const { return m_kold; }

 private:
  using Coeffs = std::array<double, kMaxOrder + 2>;  // indexed from 1, as in the formulas

  /// Error estimates of a trial step, in units of the tolerance.
  struct Estimates {
    double err = 0;     ///< local error of the step at order k (the acceptance test)
    double errK = 0;    ///< error at order k as if the steps had been constant
    double errKm1 = 0;  ///< the same at order k - 1
    int kLower = 0;     ///< k - 1 when the lower order looks better, else k
  };

  void computeCoefficients();
  void predict(double h);
  Estimates estimateErrors(double h) const;
  void restoreDifferences();
  void correct(double h, double tNew);
  void chooseOrderAndStep(double h, double tNew, Estimates e);

  Eigen::MatrixXd m_phi;  ///< modified divided differences of f, columns 1 to 16 (0 unused)
  Vector m_pred;          ///< predicted state
  Vector m_yp;            ///< f at the predicted state, then at the corrected one
  Vector m_wt;            ///< error weights of the current step
  Coeffs m_psi{}, m_alpha{}, m_beta{}, m_sig{}, m_v{}, m_w{}, m_g{};
  double m_h = 0;           ///< step to try next (signed)
  double m_hold = 0;        ///< step of the latest accepted step
  int m_k = 1;              ///< order of the next step
  int m_kold = 0;           ///< order of the latest accepted step
  int m_ns = 0;             ///< number of steps taken with the current step size, up to m_kold + 1
  bool m_phase1 = true;     ///< start phase: raise the order and double the step each step
  bool m_plainSums = true;  ///< the tolerance is far above round-off: no compensated sums
};

}  // namespace solvers
