// The exact derivatives of the clock model by dual numbers, against fourth-order central
// differences of the right-hand side: df/dy and df/dp (every parameter, the Hill exponents
// and thresholds included) at random states around the reference trajectory, for the
// parameters of both clock jobs, in the light and in the dark. Also: the derivatives leave the
// pending outputs alone, and a parameter outside the vector is refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "clock_fixture.h"
#include "context/simulation_context.h"
#include "model/equations.h"

namespace {

std::vector<double> readParams(const std::string& dir) {
  std::ifstream in(std::string(VANTIK_TEST_DATA) + "/" + dir + "/Params.txt");
  std::vector<double> p;
  for (double v; in >> v;) p.push_back(v);
  return p;
}

Eigen::VectorXd rhs(const Eigen::VectorXd& y) { return clock_fixture::eval(y); }

// The derivative of g along one coordinate, by the fourth-order central difference.
template <class G>
Eigen::VectorXd difference(const G& g, double x, double h) {
  return (8 * (g(x + h) - g(x - h)) - (g(x + 2 * h) - g(x - 2 * h))) / (12 * h);
}

// Largest |exact - difference| of a column, relative to the larger of |exact| and a thousandth
// of its row's largest entry (an entry far below its row is round-off to the difference).
double worst(const Eigen::MatrixXd& exact, const Eigen::MatrixXd& diff) {
  double w = 0;
  for (Eigen::Index i = 0; i < exact.rows(); ++i) {
    const double row = exact.row(i).cwiseAbs().maxCoeff();
    for (Eigen::Index j = 0; j < exact.cols(); ++j) {
      const double scale = std::max(std::abs(exact(i, j)), 1e-3 * row);
      if (scale > 0) w = std::max(w, std::abs(exact(i, j) - diff(i, j)) / scale);
    }
  }
  return w;
}

struct Job {
  const char* dir;
  double light;
};

class ExactJacobian : public ::testing::TestWithParam<Job> {};

TEST_P(ExactJacobian, MatchesCentralDifferencesAtRandomStates) {
  const std::vector<double> params = readParams(GetParam().dir);
  ASSERT_GE(params.size(), 103u);
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> factor(0.5, 2.0);
  const auto& reference = clock_fixture::reference();
  std::vector<int> all(params.size());
  for (std::size_t k = 0; k < all.size(); ++k) all[k] = static_cast<int>(k + 1);
  double worstY = 0, worstP = 0;
  for (int sample = 0; sample < 12; ++sample) {
    clock_fixture::resetContext(params, GetParam().light);
    Eigen::VectorXd y = reference[static_cast<std::size_t>(sample) * 200].y;
    for (Eigen::Index k = 0; k < y.size(); ++k) y[k] *= factor(rng);

    Eigen::MatrixXd J, Jp;
    model::jacobian(0, y, J);
    model::parameterJacobian(0, y, all, Jp);
    ASSERT_EQ(J.rows(), 23);
    ASSERT_EQ(J.cols(), 23);
    ASSERT_EQ(Jp.cols(), static_cast<Eigen::Index>(all.size()));

    Eigen::MatrixXd D(23, 23), Dp(23, Jp.cols());
    for (Eigen::Index j = 0; j < 23; ++j) {
      D.col(j) = difference(
          [&](double x) {
            Eigen::VectorXd v = y;
            v[j] = x;
            return rhs(v);
          },
          y[j], 1e-3 * y[j]);
    }
    for (Eigen::Index j = 0; j < Jp.cols(); ++j) {
      const double p = params[static_cast<std::size_t>(j)];
      Dp.col(j) = difference(
          [&](double x) {
            std::vector<double> q = params;
            q[static_cast<std::size_t>(j)] = x;
            clock_fixture::resetContext(q, GetParam().light);
            return rhs(y);
          },
          p, p == 0 ? 1e-6 : 1e-3 * p);
    }
    worstY = std::max(worstY, worst(J, D));
    worstP = std::max(worstP, worst(Jp, Dp));
  }
  EXPECT_LT(worstY, 1e-7);
  EXPECT_LT(worstP, 1e-7);
  std::printf("largest relative difference: df/dy %.2e, df/dp %.2e\n", worstY, worstP);
}

INSTANTIATE_TEST_SUITE_P(ClockJobs, ExactJacobian,
                         ::testing::Values(Job{"clock", 0}, Job{"clock", 1}, Job{"clock-stiff", 0},
                                           Job{"clock-stiff", 1}));

TEST(ExactJacobian, LeavesWhatTheRecorderCopiesAlone) {
  // Light from 0 to 12 h, dark after: the derivatives are taken in the dark, after an
  // evaluation in the light whose outputs are still pending.
  clock_fixture::resetContext(clock_fixture::params(), 1);
  context::SimulationContext& c = context::ctx();
  const double dark[2] = {12, 0};
  c.LD_DEF.appendRow(dark);
  clock_fixture::request({1, 20, 34});
  const Eigen::VectorXd y = clock_fixture::reference()[5].y;
  Eigen::VectorXd dydt(23);
  model::derivatives(1, y, dydt);
  const std::vector<double> light = c.LD_VAL, P = c.P;
  Eigen::MatrixXd J, Jp;
  model::jacobian(13, 2 * y, J);
  model::parameterJacobian(13, 2 * y, {1, 3}, Jp);
  EXPECT_EQ(c.LD_VAL, light);
  EXPECT_EQ(c.P, P);
  model::refreshOutputs();
  const std::vector<double> deferred = c.OUTPUT;
  model::equations(1, y, dydt);
  EXPECT_EQ(deferred, c.OUTPUT);
  // The derivatives were taken in the dark: the light enters df1/dy14 through (light + 1).
  Eigen::MatrixXd Jlight;
  model::jacobian(1, 2 * y, Jlight);
  EXPECT_NEAR(Jlight(0, 13), 2 * J(0, 13), 1e-12 * std::abs(J(0, 13)));
}

TEST(ExactJacobian, RefusesAParameterOutsideTheVector) {
  clock_fixture::resetContext(clock_fixture::params(), 1);
  Eigen::MatrixXd Jp;
  for (int bad : {0, 104}) {
    EXPECT_THROW(
        try {
          model::parameterJacobian(0, clock_fixture::reference()[0].y, {3, bad}, Jp);
        } catch (const std::runtime_error& e) {
          EXPECT_THAT(e.what(), ::testing::HasSubstr("parameter " + std::to_string(bad)));
          throw;
        },
        std::runtime_error);
  }
}

}  // namespace
