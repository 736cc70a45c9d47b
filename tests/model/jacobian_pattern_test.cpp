// The sparsity pattern of the clock model's Jacobian against the exact Jacobian itself: at
// random states and parameters (every parameter nonzero, so no term is switched off) every
// nonzero entry lies in the pattern, and every entry of the pattern is nonzero somewhere.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "clock_fixture.h"
#include "model/equations.h"
#include "model/pattern.h"

namespace {

TEST(JacobianPattern, HoldsEveryNonzeroOfTheExactJacobianAndNothingElse) {
  const auto& pattern = model::jacobianPattern();
  const std::set<std::pair<int, int>> in(pattern.begin(), pattern.end());
  ASSERT_EQ(in.size(), pattern.size()) << "an entry is listed twice";
  std::set<std::pair<int, int>> seen;
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> factor(0.5, 2.0);
  const auto& reference = clock_fixture::reference();
  for (int sample = 0; sample < 8; ++sample) {
    std::vector<double> p = clock_fixture::params();
    for (double& v : p) v = (v != 0 ? v : 1) * factor(rng);
    clock_fixture::resetContext(p, sample % 2);
    Eigen::VectorXd y = reference[static_cast<std::size_t>(sample) * 300].y;
    for (Eigen::Index k = 0; k < y.size(); ++k) y[k] *= factor(rng);
    Eigen::MatrixXd J;
    model::jacobian(0, y, J);
    for (int i = 0; i < J.rows(); ++i)
      for (int j = 0; j < J.cols(); ++j)
        if (J(i, j) != 0) {
          EXPECT_TRUE(in.count({i, j})) << "df" << i + 1 << "/dy" << j + 1 << " = " << J(i, j);
          seen.insert({i, j});
        }
  }
  EXPECT_EQ(seen, in);
}

}  // namespace
