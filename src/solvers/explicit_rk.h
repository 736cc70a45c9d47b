// The stepper of the explicit Runge-Kutta pairs (ode45, ode23): one embedded pair from
// rk_tableaus.h, "first same as last", local extrapolation, the mixed error test and the step
// control shared by the one-step methods, and the dense output that belongs to the pair.
#pragma once

#include <array>
#include <utility>

#include "solvers/rk_tableaus.h"
#include "solvers/stepper.h"

namespace solvers {

template <class Tableau>
class ExplicitRk final : public Stepper {
 public:
  void start(Problem& p, double t0, const Vector& y0, const Vector& f0,
             const StepLimits& lim) override;
  bool step(const StepLimits& lim) override;
  void interpolate(double t, Vector& out) const override;

 private:
  static constexpr int kS = Tableau::kStages;

  template <std::size_t... I>
  void stages(double h, double t, double tNew, std::index_sequence<I...>);
  template <int I, std::size_t... J>
  void stage(double h, double ti, std::index_sequence<J...>);
  template <std::size_t... J>
  void errorEstimate(double h, std::index_sequence<J...>);

  Problem* m_p = nullptr;
  double m_absh = 0;           ///< size of the next step to try
  Vector m_yOld;               ///< state at tOld
  Vector m_ytmp;               ///< stage state
  Vector m_err;                ///< error estimate before weighting
  std::array<Vector, kS> m_k;  ///< stage derivatives of the latest step; m_k[kS-1] = f(t, y)
};

extern template class ExplicitRk<DormandPrince54>;
extern template class ExplicitRk<BogackiShampine32>;

}  // namespace solvers
