// Forward-mode dual numbers for the exact derivatives of the clock model: a value and its
// derivatives along up to kDualWidth directions, carried through the model's arithmetic by the
// rules of differentiation. Mixed operations with doubles treat the double as a constant.
#pragma once

#include <array>
#include <cmath>

#include "model/layout.h"

namespace model {

/// Directions a dual number carries: one per state, enough for df/dy in one evaluation.
inline constexpr int kDualWidth = kNumStates;

struct Dual {
  double v = 0;                        ///< the value
  std::array<double, kDualWidth> d{};  ///< its derivatives

  Dual() = default;
  explicit Dual(double value) : v(value) {}
  /// The variable of direction k with the given value.
  static Dual variable(double value, int k) {
    Dual x(value);
    x.d[static_cast<std::size_t>(k)] = 1;
    return x;
  }
};

inline Dual operator-(const Dual& a) {
  Dual r(-a.v);
  for (int k = 0; k < kDualWidth; ++k) r.d[k] = -a.d[k];
  return r;
}

inline Dual operator+(const Dual& a, const Dual& b) {
  Dual r(a.v + b.v);
  for (int k = 0; k < kDualWidth; ++k) r.d[k] = a.d[k] + b.d[k];
  return r;
}
inline Dual operator+(const Dual& a, double b) {
  Dual r = a;
  r.v += b;
  return r;
}
inline Dual operator+(double a, const Dual& b) {
  Dual r = b;
  r.v = a + b.v;
  return r;
}

inline Dual operator-(const Dual& a, const Dual& b) {
  Dual r(a.v - b.v);
  for (int k = 0; k < kDualWidth; ++k) r.d[k] = a.d[k] - b.d[k];
  return r;
}
inline Dual operator-(const Dual& a, double b) {
  Dual r = a;
  r.v -= b;
  return r;
}
inline Dual operator-(double a, const Dual& b) {
  Dual r(a - b.v);
  for (int k = 0; k < kDualWidth; ++k) r.d[k] = -b.d[k];
  return r;
}

inline Dual operator*(const Dual& a, const Dual& b) {
  Dual r(a.v * b.v);
  for (int k = 0; k < kDualWidth; ++k) r.d[k] = a.d[k] * b.v + a.v * b.d[k];
  return r;
}
inline Dual operator*(const Dual& a, double b) {
  Dual r(a.v * b);
  for (int k = 0; k < kDualWidth; ++k) r.d[k] = a.d[k] * b;
  return r;
}
inline Dual operator*(double a, const Dual& b) { return b * a; }

inline Dual operator/(const Dual& a, const Dual& b) {
  const double q = a.v / b.v;
  Dual r(q);
  for (int k = 0; k < kDualWidth; ++k) r.d[k] = (a.d[k] - q * b.d[k]) / b.v;
  return r;
}
inline Dual operator/(const Dual& a, double b) {
  Dual r(a.v / b);
  for (int k = 0; k < kDualWidth; ++k) r.d[k] = a.d[k] / b;
  return r;
}
inline Dual operator/(double a, const Dual& b) {
  const double q = a / b.v;
  Dual r(q);
  for (int k = 0; k < kDualWidth; ++k) r.d[k] = -q * b.d[k] / b.v;
  return r;
}

/// The value of a double or of a dual number.
inline double valueOf(double x) { return x; }
inline double valueOf(const Dual& x) { return x.v; }

/// x^n with x or n (or both) dual: d(x^n) = n x^(n-1) dx + x^n ln(x) dn. The term in dn is
/// taken only when n carries derivatives, so a power of a state at 0 stays finite.
inline Dual dualPower(const Dual& x, const Dual& n, double value) {
  Dual r(value);
  bool exponentVaries = false;
  for (int k = 0; k < kDualWidth; ++k) exponentVaries = exponentVaries || n.d[k] != 0;
  const double dx = n.v == 1 ? 1 : n.v * std::pow(x.v, n.v - 1);
  const double dn = exponentVaries ? value * std::log(x.v) : 0;
  for (int k = 0; k < kDualWidth; ++k) r.d[k] = dx * x.d[k] + (exponentVaries ? dn * n.d[k] : 0);
  return r;
}

}  // namespace model
