// The explicit Runge-Kutta trial step and the dense output of the two pairs. Stage vectors are
// allocated once in begin(); a step allocates nothing.
#include "solvers/explicit_rk.h"

#include <cmath>
#include <utility>

#include "solvers/error_norm.h"

namespace solvers {

template <class Tableau>
void ExplicitRk<Tableau>::begin(const Vector& f0) {
  const Eigen::Index n = m_y.size();
  m_yOld = m_y;
  m_ytmp.resize(n);
  m_err.resize(n);
  for (auto& k : m_k) k.setZero(n);
  m_k[0] = f0;
  m_shiftPending = false;
}

// Stages 2 to kS, each from the weighted sum of the earlier stages; the index sequences make
// every coefficient a compile-time constant in the loops.
template <class Tableau>
template <std::size_t... I>
void ExplicitRk<Tableau>::stages(double h, double t, double tNew, std::index_sequence<I...>) {
  (stage<I + 1>(h, Tableau::c[I + 1] == 1 ? tNew : t + Tableau::c[I + 1] * h,
                std::make_index_sequence<I + 1>{}),
   ...);
}

template <class Tableau>
template <int I, std::size_t... J>
void ExplicitRk<Tableau>::stage(double h, double ti, std::index_sequence<J...>) {
  const Eigen::Index n = m_y.size();
  const double* y = m_y.data();
  double* out = m_ytmp.data();
  const std::array<const double*, sizeof...(J)> k = {m_k[J].data()...};
  for (Eigen::Index l = 0; l < n; ++l) out[l] = y[l] + h * ((Tableau::a[I][J] * k[J][l]) + ...);
  m_p->eval(ti, m_ytmp, m_k[I]);
}

template <class Tableau>
template <std::size_t... J>
void ExplicitRk<Tableau>::errorEstimate(double h, std::index_sequence<J...>) {
  const Eigen::Index n = m_y.size();
  double* out = m_err.data();
  const std::array<const double*, kS> k = {m_k[J].data()...};
  for (Eigen::Index l = 0; l < n; ++l) out[l] = h * ((Tableau::e[J] * k[J][l]) + ...);
}

template <class Tableau>
Trial ExplicitRk<Tableau>::attempt(double h, double tNew) {
  // First same as last: the first stage is f at the current point, the last of the step before.
  if (m_shiftPending) {
    std::swap(m_k[0], m_k[kS - 1]);
    m_shiftPending = false;
  }
  stages(h, m_t, tNew, std::make_index_sequence<kS - 1>{});
  // The last stage was evaluated at the new state itself.
  errorEstimate(h, std::make_index_sequence<kS>{});
  return {errorNorm(m_err, m_y, m_ytmp, m_p->relTol, m_p->absTol)};
}

template <class Tableau>
void ExplicitRk<Tableau>::accept() {
  m_yOld.swap(m_y);
  m_y.swap(m_ytmp);
  m_shiftPending = true;
}

template <class Tableau>
void ExplicitRk<Tableau>::interpolate(double t, Vector& out) const {
  const double h = m_t - m_tOld;
  const double th = (t - m_tOld) / h;
  const double th1 = 1 - th;
  const Eigen::Index n = m_y.size();
  out.resize(n);
  const Vector& k1 = m_k[0];
  const Vector& kLast = m_k[kS - 1];
  if constexpr (requires { Tableau::d; }) {
    // Hairer's form of the continuous extension.
    for (Eigen::Index l = 0; l < n; ++l) {
      const double ydiff = m_y[l] - m_yOld[l];
      const double bspl = h * k1[l] - ydiff;
      const double r4 = ydiff - h * kLast[l] - bspl;
      double s = 0;
      for (int j = 0; j < kS; ++j) {
        if (Tableau::d[j] != 0) s += Tableau::d[j] * m_k[j][l];
      }
      out[l] = m_yOld[l] + th * (ydiff + th1 * (bspl + th * (r4 + th1 * h * s)));
    }
  } else {
    // Cubic Hermite interpolation.
    const double h00 = (1 + 2 * th) * th1 * th1, h10 = th * th1 * th1;
    const double h01 = th * th * (3 - 2 * th), h11 = -th * th * th1;
    for (Eigen::Index l = 0; l < n; ++l) {
      out[l] = h00 * m_yOld[l] + h01 * m_y[l] + h * (h10 * k1[l] + h11 * kLast[l]);
    }
  }
}

template class ExplicitRk<DormandPrince54>;
template class ExplicitRk<BogackiShampine32>;

}  // namespace solvers
