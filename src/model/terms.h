// The Hill terms of the clock model, shared by the right-hand side and the output observables.
// The exponents are parameters and need not be whole numbers, so both use the real power.
// Each power is taken once and reused; std::pow is a pure function, so the value is the same
// as writing the power out twice.
#pragma once

#include <cmath>

namespace model {

/// Returns the Hill activation x^n / (x^n + K^n).
inline double activation(double x, double K, double n) {
  const double xn = std::pow(x, n);
  return xn / (xn + std::pow(K, n));
}

/// Returns the Hill repression K^n / (K^n + x^n).
inline double repression(double x, double K, double n) {
  const double Kn = std::pow(K, n);
  return Kn / (Kn + std::pow(x, n));
}

}  // namespace model
