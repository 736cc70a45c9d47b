// The explicit Runge-Kutta pairs (ode45, ode23) as one-step methods: one embedded pair from
// rk_tableaus.h, "first same as last", local extrapolation, the mixed error norm, and the dense
// output that belongs to the pair.
#pragma once

#include <array>
#include <utility>

#include "solvers/rk_tableaus.h"
#include "solvers/stepper.h"

namespace solvers {

template <class Tableau>
class ExplicitRk final : public OneStepMethod {
 public:
  ExplicitRk() : OneStepMethod(Tableau::kErrorOrder) {}
  void interpolate(double t, Vector& out) const override;

 private:
  void begin(const Vector& f0) override;
  Trial attempt(double h, double tNew) override;
  void accept() override;
  void restartAfterJump(const Vector& f0) override { m_k[kS - 1] = f0; }

  static constexpr int kS = Tableau::kStages;

  template <std::size_t... I>
  void stages(double h, double t, double tNew, std::index_sequence<I...>);
  template <int I, std::size_t... J>
  void stage(double h, double ti, std::index_sequence<J...>);
  template <std::size_t... J>
  void errorEstimate(double h, std::index_sequence<J...>);

  Vector m_yOld;               ///< state at tOld
  Vector m_ytmp;               ///< stage state; after the last stage the trial's new state
  Vector m_err;                ///< error estimate before weighting
  std::array<Vector, kS> m_k;  ///< stage derivatives of the latest trial; m_k[kS-1] = f(tNew)
  /// After an accepted step m_k[kS-1] is f at the current point, which the next trial moves to
  /// its first stage (first same as last).
  bool m_shiftPending = false;
};

extern template class ExplicitRk<DormandPrince54>;
extern template class ExplicitRk<BogackiShampine32>;

}  // namespace solvers
