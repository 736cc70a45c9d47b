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

/// How statePower takes a power: by its exponent, 1, 2, 3 or any other.
enum class PowerKind : std::uint8_t { One, Two, Three, Other };

constexpr PowerKind powerKind(double n) {
  return n == 1.0   ? PowerKind::One
         : n == 2.0 ? PowerKind::Two
         : n == 3.0 ? PowerKind::Three
                    : PowerKind::Other;
}

/// statePower(x, n) for an exponent n of the given kind (powerKind(n)).
inline double statePower(double x, double n, PowerKind kind) {
  if (kind == PowerKind::One) return x;
  const double ax = std::fabs(x);
  if (kind != PowerKind::Other && ax > 0x1p-300 && ax < 0x1p300) {
    const double h = x * x;
    const double l = std::fma(x, x, -h);  // x^2 = h + l exactly
    double r = h;
    double e = l;  // the power minus r
    if (kind == PowerKind::Three) {
      const double h3 = h * x;
      const double l3 = std::fma(h, x, -h3);  // h x = h3 + l3 exactly
      const double s = l3 + l * x;
      r = h3 + s;
      e = s - (r - h3);  // exact, as |s| is far below |h3|
    }
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(r);
    const double ulp = std::bit_cast<double>(bits & 0x7ff0000000000000ULL) * 0x1p-52;
    if ((bits & 0x000fffffffffffffULL) != 0 && std::fabs(e) < 0.48 * ulp) return r;
  }
  return std::pow(x, n);
}

/// Returns std::pow(x, n), for n equal to 1, 2 or 3 by multiplication. std::pow is accurate
/// to far better than a hundredth of a unit in the last place before it rounds, so wherever
/// the exact power lies farther than that from the middle between two doubles, it gives the
/// correctly rounded power. x^2 and x^3 are formed exactly as sums of two doubles (x^3 to
/// 2^-100 of it), rounded once, and kept when the rounding error is below 0.48 units in the
/// last place. Else (a near tie, a power of two, |x| outside [2^-300, 2^300], another
/// exponent) the power is std::pow itself.
inline double statePower(double x, double n) { return statePower(x, n, powerKind(n)); }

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

/// What the Hill terms of one parameter set share between evaluations: the threshold powers
/// K^n (std::pow), the kind of each exponent, and which activations share a power of the
/// activator (equal exponents, to the bit). Made anew when one of the eight parameters it is
/// made of (P(2), P(3), P(8), P(9), P(14), P(15), P(82), P(83)) differs in any bit from last
/// time; they change only when a parameter perturbation switches.
class ThresholdPowers {
 public:
  /// Brings the values up to P and returns them.
  const ThresholdPowers& at(OneBased P) {
    const std::array<std::uint64_t, 8> key = {bits(P(2)),  bits(P(3)),  bits(P(8)),  bits(P(9)),
                                              bits(P(14)), bits(P(15)), bits(P(82)), bits(P(83))};
    if (!m_valid || key != m_key) {
      m_key = key;
      m_valid = true;
      K1 = std::pow(P(2), P(3));
      K2 = std::pow(P(8), P(9));
      K3 = std::pow(P(14), P(15));
      K17 = std::pow(P(82), P(83));
      n1 = powerKind(P(3));
      n2 = powerKind(P(9));
      n3 = powerKind(P(15));
      n17 = powerKind(P(83));
      a2IsA1 = key[3] == key[1];
      a17IsA2 = key[7] == key[3];
      a17IsA1 = key[7] == key[1];
    }
    return *this;
  }

  double K1 = 0, K2 = 0, K3 = 0, K17 = 0;  ///< P(2)^P(3), P(8)^P(9), P(14)^P(15), P(82)^P(83)
  PowerKind n1{}, n2{}, n3{}, n17{};       ///< the kinds of P(3), P(9), P(15), P(83)
  bool a2IsA1 = false;                     ///< P(9) is P(3)
  bool a17IsA2 = false;                    ///< P(83) is P(9)
  bool a17IsA1 = false;                    ///< P(83) is P(3)

 private:
  static std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }
  bool m_valid = false;
  std::array<std::uint64_t, 8> m_key{};
};

/// Returns the light level and the four Hill fractions at the state y and parameters P.
inline Regulation regulation(OneBased y, OneBased P, double light, ThresholdPowers& cache) {
  // Hill activation x^n / (x^n + K^n) and repression K^n / (K^n + x^n). The three activations
  // share x = y(14); a power of it is reused for an exponent equal to the bit.
  const ThresholdPowers& K = cache.at(P);
  const double a1 = statePower(y(14), P(3), K.n1);
  const double a2 = K.a2IsA1 ? a1 : statePower(y(14), P(9), K.n2);
  const double a17 = K.a17IsA2 ? a2 : K.a17IsA1 ? a1 : statePower(y(14), P(83), K.n17);
  const double r3 = K.K3;
  return Regulation{
      light,
      a1 / (a1 + K.K1),
      a2 / (a2 + K.K2),
      r3 / (r3 + statePower(y(19), P(15), K.n3)),
      a17 / (a17 + K.K17),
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
