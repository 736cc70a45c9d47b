// The clock's parameters as the maps vary them.
#include "maps/parameters.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>

#include "context/simulation_context.h"
#include "model/equations.h"
#include "model/layout.h"

namespace maps {

// Inverse of parameterIndex for the model's parameters: index 12 gives "P13", which reads back as
// 12. The index is not range-checked here.
std::string parameterName(int k) {
  std::string name(1, 'P');
  name += std::to_string(k + 1);
  return name;
}

// One leading P or p is dropped and the rest must be digits alone, so "P013" gives 12, while "P",
// "PP3" and "-3" throw.
int parameterIndex(const std::string& name) {
  std::string digits = name;
  if (!digits.empty() && (digits[0] == 'P' || digits[0] == 'p')) digits.erase(0, 1);
  // At most five digits reach std::stoi, so it cannot overflow; other text becomes 0, which the
  // range check below rejects.
  const bool numeric = !digits.empty() && digits.size() < 6 &&
                       std::all_of(digits.begin(), digits.end(),
                                   [](unsigned char c) { return std::isdigit(c) != 0; });
  const int k = numeric ? std::stoi(digits) : 0;
  if (k < 1 || k > model::kNumParams)
    throw std::invalid_argument("The parameter '" + name + "' is not one of the model's P1 to P" +
                                std::to_string(model::kNumParams) + ".");
  return k - 1;
}

// The bound is the size of the bound context's own parameter vector, not model::kNumParams.
void setParameter(int k, double value) {
  auto& c = context::ctx();
  if (k < 0 || static_cast<std::size_t>(k) >= c.PARAM_VALS.size())
    throw std::out_of_range("Parameter index " + std::to_string(k + 1) + " is beyond the " +
                            std::to_string(c.PARAM_VALS.size()) + " parameters in use.");
  c.PARAM_VALS[static_cast<std::size_t>(k)] = value;
}

double parameter(int k) {
  const auto& c = context::ctx();
  if (k < 0 || static_cast<std::size_t>(k) >= c.PARAM_VALS.size())
    throw std::out_of_range("Parameter index " + std::to_string(k + 1) + " is beyond the " +
                            std::to_string(c.PARAM_VALS.size()) + " parameters in use.");
  return c.PARAM_VALS[static_cast<std::size_t>(k)];
}

Vector parameterDerivative(int k, double t, const Vector& y) {
  parameter(k);  // throws naming an index beyond the parameters in use
  Eigen::MatrixXd jp;
  // The model numbers parameters from 1, hence k + 1; with one requested, the result is column 0.
  model::parameterJacobian(t, y, {k + 1}, jp);
  return jp.col(0);
}

analysis::Matrix parameterDerivatives(double t, const Vector& y) {
  std::vector<int> all(model::kNumParams);
  // Ascending numbers keep column k of the result matched to parameter index k.
  for (std::size_t k = 0; k < all.size(); ++k) all[k] = static_cast<int>(k) + 1;
  Eigen::MatrixXd jp;
  model::parameterJacobian(t, y, all, jp);
  return jp;
}

Vector parameterDifference(int k, double t, const Vector& y) {
  const double p = parameter(k);
  // A step of 1e-5 of the parameter balances the truncation error (h^2) against rounding.
  const double h = 1e-5 * std::max(std::abs(p), 1e-3);
  // For P = 2 the step h is 2e-5; for P = 0 the floor of 1e-3 makes it 1e-8, so the division below
  // never meets zero.
  Vector hi(y.size()), lo(y.size());
  setParameter(k, p + h);
  model::equations(t, y, hi);
  setParameter(k, p - h);
  model::equations(t, y, lo);
  // The saved value is written back, since undoing the step by arithmetic could leave a rounding
  // error.
  setParameter(k, p);
  return (hi - lo) / (2 * h);
}

}  // namespace maps
