// Butcher tables of the explicit Runge-Kutta pairs, as compile-time constants, with the dense
// output that belongs to each pair. Both pairs are "first same as last": the last stage is
// evaluated at the accepted state, so its derivative starts the next step.
#pragma once

#include <array>

namespace solvers {

/// Dormand-Prince 5(4): seven stages, advance with the fifth-order result; the error estimate is
/// the difference to the embedded fourth-order result. Dense output: the fourth-order continuous
/// extension in Hairer's form.
struct DormandPrince54 {
  static constexpr int kStages = 7;
  static constexpr int kErrorOrder = 4;  ///< order of the lower formula
  static constexpr std::array<double, kStages> c = {0, 1.0 / 5, 3.0 / 10, 4.0 / 5, 8.0 / 9, 1, 1};
  static constexpr double a[kStages][kStages] = {
      {0, 0, 0, 0, 0, 0, 0},
      {1.0 / 5, 0, 0, 0, 0, 0, 0},
      {3.0 / 40, 9.0 / 40, 0, 0, 0, 0, 0},
      {44.0 / 45, -56.0 / 15, 32.0 / 9, 0, 0, 0, 0},
      {19372.0 / 6561, -25360.0 / 2187, 64448.0 / 6561, -212.0 / 729, 0, 0, 0},
      {9017.0 / 3168, -355.0 / 33, 46732.0 / 5247, 49.0 / 176, -5103.0 / 18656, 0, 0},
      {35.0 / 384, 0, 500.0 / 1113, 125.0 / 192, -2187.0 / 6784, 11.0 / 84, 0},
  };
  /// Weights of the fifth-order result (the last row of a).
  static constexpr std::array<double, kStages> b = {
      35.0 / 384, 0, 500.0 / 1113, 125.0 / 192, -2187.0 / 6784, 11.0 / 84, 0};
  /// Fifth-order minus fourth-order weights.
  static constexpr std::array<double, kStages> e = {
      71.0 / 57600, 0, -71.0 / 16695, 71.0 / 1920, -17253.0 / 339200, 22.0 / 525, -1.0 / 40};
  /// Weights of the fifth coefficient of the continuous extension.
  static constexpr std::array<double, kStages> d = {
      -12715105075.0 / 11282082432.0,  0,
      87487479700.0 / 32700410799.0,   -10690763975.0 / 1880347072.0,
      701980252875.0 / 199316789632.0, -1453857185.0 / 822651844.0,
      69997945.0 / 29380423.0};
};

/// Bogacki-Shampine 3(2): four stages, advance with the third-order result; the error estimate
/// is the difference to the embedded second-order result. Dense output: cubic Hermite
/// interpolation from the states and derivatives at both ends.
struct BogackiShampine32 {
  static constexpr int kStages = 4;
  static constexpr int kErrorOrder = 2;
  static constexpr std::array<double, kStages> c = {0, 1.0 / 2, 3.0 / 4, 1};
  static constexpr double a[kStages][kStages] = {
      {0, 0, 0, 0},
      {1.0 / 2, 0, 0, 0},
      {0, 3.0 / 4, 0, 0},
      {2.0 / 9, 1.0 / 3, 4.0 / 9, 0},
  };
  static constexpr std::array<double, kStages> b = {2.0 / 9, 1.0 / 3, 4.0 / 9, 0};
  static constexpr std::array<double, kStages> e = {-5.0 / 72, 1.0 / 12, 1.0 / 9, -1.0 / 8};
};

}  // namespace solvers
