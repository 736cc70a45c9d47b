// The Hill terms of the clock model, shared by the right-hand side and the output observables:
// the activation of states 1, 2 and 17 by the activator 14 and the repression of state 3 by
// the repressor 19. The exponents are parameters and need not be whole numbers: a power of a
// state with the exponent 1, 2 or 3 is the exact power rounded once (the double std::pow gives,
// which rounds correctly), any other power is std::pow.
//
// The powers dominate the cost of an evaluation, so none is taken twice for one value: x^n
// once per term (the formula writes it twice), a power of the activator once for terms whose
// exponents are equal, and each threshold power K^n once until K or n changes (it is
// remembered from the previous evaluation; K and n change only when a parameter perturbation
// switches). std::pow is a pure function and a value is reused only for arguments equal to
// the bit, so every result is exactly that of the formula.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "model/dual.h"
#include "model/layout.h"

namespace model {

/// Returns std::pow(x, n), for n equal to 1, 2 or 3 by multiplication. std::pow is accurate
/// to far better than a hundredth of a unit in the last place before it rounds, so wherever
/// the exact power lies farther than that from the middle between two doubles, it gives the
/// correctly rounded power. x^2 and x^3 are formed exactly as sums of two doubles (x^3 to
/// 2^-100 of it), rounded once, and kept when the rounding error is below 0.48 units in the
/// last place. Else (a near tie, a power of two, |x| outside [2^-300, 2^300], another
/// exponent) the power is std::pow itself.
inline double statePower(double x, double n) {
  const double ax = std::fabs(x);
  if (ax > 0x1p-300 && ax < 0x1p300 && (n == 2.0 || n == 3.0)) {
    const double h = x * x;
    const double l = std::fma(x, x, -h);  // x^2 = h + l exactly
    double r = h;
    double e = l;  // the power minus r
    if (n == 3.0) {
      const double h3 = h * x;
      const double l3 = std::fma(h, x, -h3);  // h x = h3 + l3 exactly
      const double s = l3 + l * x;
      r = h3 + s;
      e = s - (r - h3);  // exact, as |s| is far below |h3|
    }
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(r);
    const double ulp = std::bit_cast<double>(bits & 0x7ff0000000000000ULL) * 0x1p-52;
    if ((bits & 0x000fffffffffffffULL) != 0 && std::fabs(e) < 0.48 * ulp) return r;
  } else if (n == 1.0) {
    return x;
  }
  return std::pow(x, n);
}

/// The regulation of the four regulated transcripts at one evaluation: doubles, or dual numbers
/// for exact derivatives.
template <class S>
struct BasicRegulation {
  double light;    ///< LD_VAL(1), the light level
  S activation1;   ///< y(14)^P(3) / (y(14)^P(3) + P(2)^P(3))
  S activation2;   ///< y(14)^P(9) / (y(14)^P(9) + P(8)^P(9))
  S repression3;   ///< P(14)^P(15) / (P(14)^P(15) + y(19)^P(15))
  S activation17;  ///< y(14)^P(83) / (y(14)^P(83) + P(82)^P(83))
};

using Regulation = BasicRegulation<double>;

/// The type of a formula of values of types Y and Q: double, or Dual when either is dual.
template <class Y, class Q>
using Promoted =
    std::conditional_t<std::is_same_v<Y, double> && std::is_same_v<Q, double>, double, Dual>;

inline const Dual& asDual(const Dual& x) { return x; }
inline Dual asDual(double x) { return Dual(x); }

/// x^n for doubles (statePower) or dual numbers.
template <class X, class N>
Promoted<X, N> power(const X& x, const N& n) {
  if constexpr (std::is_same_v<Promoted<X, N>, double>) {
    return statePower(x, n);
  } else {
    return dualPower(asDual(x), asDual(n), statePower(valueOf(x), valueOf(n)));
  }
}

/// K^n for one Hill term, remembered for the last (K, n) asked.
class ThresholdPower {
 public:
  /// Returns std::pow(K, n), computing it only when K or n differs in any bit from last time.
  double operator()(double K, double n) {
    const std::uint64_t k = std::bit_cast<std::uint64_t>(K);
    const std::uint64_t e = std::bit_cast<std::uint64_t>(n);
    if (!m_valid || k != m_K || e != m_n) {
      m_K = k;
      m_n = e;
      m_value = std::pow(K, n);
      m_valid = true;
    }
    return m_value;
  }

 private:
  bool m_valid = false;
  std::uint64_t m_K = 0;
  std::uint64_t m_n = 0;
  double m_value = 0;
};

/// The remembered threshold powers of the four Hill terms.
struct ThresholdPowers {
  ThresholdPower of1, of2, of3, of17;
};

/// Returns the light level and the four Hill fractions at the state y and parameters P.
inline Regulation regulation(OneBased y, OneBased P, double light, ThresholdPowers& K) {
  // Hill activation x^n / (x^n + K^n) and repression K^n / (K^n + x^n). The three activations
  // share x = y(14); a power of it is reused for an exponent equal to the bit.
  const auto same = [](double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
  };
  const double a1 = statePower(y(14), P(3));
  const double a2 = same(P(9), P(3)) ? a1 : statePower(y(14), P(9));
  const double a17 = same(P(83), P(9)) ? a2 : same(P(83), P(3)) ? a1 : statePower(y(14), P(83));
  const double r3 = K.of3(P(14), P(15));
  return Regulation{
      light,
      a1 / (a1 + K.of1(P(2), P(3))),
      a2 / (a2 + K.of2(P(8), P(9))),
      r3 / (r3 + statePower(y(19), P(15))),
      a17 / (a17 + K.of17(P(82), P(83))),
  };
}

/// The same fractions with the derivatives that y or P carry (either may be dual).
template <class Y, class Q>
BasicRegulation<Promoted<Y, Q>> regulation(BasicOneBased<Y> y, BasicOneBased<Q> P, double light,
                                           ThresholdPowers&) {
  using S = Promoted<Y, Q>;
  const S a1 = power(y(14), P(3));
  const S a2 = power(y(14), P(9));
  const S a17 = power(y(14), P(83));
  const auto r3 = power(P(14), P(15));
  return BasicRegulation<S>{
      light,
      a1 / (a1 + power(P(2), P(3))),
      a2 / (a2 + power(P(8), P(9))),
      r3 / (r3 + power(y(19), P(15))),
      a17 / (a17 + power(P(82), P(83))),
  };
}

}  // namespace model
