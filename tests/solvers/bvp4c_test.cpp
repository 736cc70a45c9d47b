// Tests of the boundary-value method: problems with known solutions solved to tolerance, the
// fourth order of the collocation at the mesh points, a forcing with a jump, the mesh cap, and
// the refusal of malformed guesses and settings.
#include "solvers/bvp4c.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <stdexcept>

#include "solvers/bvp_collocation.h"
#include "solvers/solver_error.h"

namespace {

using solvers::BvpMesh;
using solvers::BvpOptions;
using solvers::BvpStats;
using solvers::Matrix;
using solvers::Vector;
using ::testing::HasSubstr;

constexpr double kPi = std::numbers::pi;

// y1'' + y1' + y1 = sin t as a system; its 2 pi periodic solution is y1 = -cos t, y2 = sin t.
void forcedOscillator(double t, const Vector& y, Vector& dy) {
  dy(0) = y(1);
  dy(1) = -y(0) - y(1) + std::sin(t);
}
void periodicBc(const Vector& ya, const Vector& yb, Vector& r) { r = ya - yb; }
void periodicBcJac(const Vector& ya, const Vector&, Matrix& dya, Matrix& dyb) {
  dya.setIdentity(ya.size(), ya.size());
  dyb = -dya;
}
Vector oscillatorExact(double t) { return Vector{{-std::cos(t), std::sin(t)}}; }

// y'' = 3/2 y^2 with y(0) = 4, y(1) = 1; one solution is y = 4 / (1 + x)^2.
void quadratic(double, const Vector& y, Vector& dy) {
  dy(0) = y(1);
  dy(1) = 1.5 * y(0) * y(0);
}
void quadraticBc(const Vector& ya, const Vector& yb, Vector& r) {
  r(0) = ya(0) - 4;
  r(1) = yb(0) - 1;
}
Vector quadraticExact(double x) {
  return Vector{{4 / ((1 + x) * (1 + x)), -8 / ((1 + x) * (1 + x) * (1 + x))}};
}

BvpMesh guessOn(double a, double b, int points, const Vector& value) {
  BvpMesh g;
  g.x = Vector::LinSpaced(points, a, b);
  g.y = value.replicate(1, points);
  return g;
}

template <class Exact>
double maxError(const BvpMesh& s, Exact exact) {
  double e = 0;
  for (Eigen::Index i = 0; i < s.x.size(); ++i) {
    e = std::max(e, (s.y.col(i) - exact(s.x(i))).cwiseAbs().maxCoeff());
  }
  return e;
}

class Bvp4cTest : public ::testing::Test {
 protected:
  void SetUp() override { solvers::clearLastWarning(); }
};

TEST_F(Bvp4cTest, ForcedLinearPeriodicOrbitMeetsTheTolerances) {
  for (double tol : {1e-3, 1e-5, 1e-7}) {
    BvpOptions o;
    o.RelTol = tol;
    o.AbsTol = tol * 1e-3;
    o.BCJacobian = periodicBcJac;
    BvpStats st;
    const BvpMesh s = solvers::bvp4c(forcedOscillator, periodicBc,
                                     guessOn(0, 2 * kPi, 5, Vector::Zero(2)), o, &st);
    EXPECT_EQ(solvers::lastWarning().identifier, "") << tol;
    EXPECT_EQ(s.x(0), 0);
    EXPECT_EQ(s.x(s.x.size() - 1), 2 * kPi);
    EXPECT_LT(maxError(s, oscillatorExact), tol) << "RelTol " << tol;
    EXPECT_LE(st.maxResidual, tol);
    EXPECT_LE(static_cast<long>(s.x.size()), 5000);
  }
}

TEST_F(Bvp4cTest, NonlinearTwoPointProblemMeetsTheTolerances) {
  for (double tol : {1e-3, 1e-6}) {
    BvpOptions o;
    o.RelTol = tol;
    o.AbsTol = tol * 1e-3;
    BvpMesh g = guessOn(0, 1, 4, Vector::Zero(2));
    for (Eigen::Index i = 0; i < g.x.size(); ++i) g.y.col(i) << 4 - 3 * g.x(i), -3;
    BvpStats st;
    const BvpMesh s = solvers::bvp4c(quadratic, quadraticBc, g, o, &st);
    EXPECT_EQ(solvers::lastWarning().identifier, "");
    EXPECT_LT(maxError(s, quadraticExact), 4 * tol) << "RelTol " << tol;
    EXPECT_GT(st.newtonIterations, 1);  // it really was nonlinear
  }
}

// On fixed meshes halving h divides the error at the mesh points by 16.
TEST_F(Bvp4cTest, ErrorAtTheMeshPointsIsFourthOrder) {
  struct Case {
    const char* name;
    solvers::BvpRhs f;
    solvers::BcFun bc;
    Vector (*exact)(double);
    double a, b;
  };
  const Case cases[] = {
      {"forced oscillator", forcedOscillator, periodicBc, oscillatorExact, 0, 2 * kPi},
      {"quadratic", quadratic, quadraticBc, quadraticExact, 0, 1},
  };
  for (const Case& k : cases) {
    std::vector<double> errs;
    for (int N : {9, 17, 33, 65}) {
      BvpMesh g = guessOn(k.a, k.b, N, Vector::Zero(2));
      for (Eigen::Index i = 0; i < N; ++i) g.y.col(i) = k.exact(g.x(i)) * 1.1;
      errs.push_back(maxError(solvers::bvp::solveOnMesh(k.f, k.bc, g, 1e-13), k.exact));
    }
    for (std::size_t i = 1; i < errs.size(); ++i) {
      const double order = std::log2(errs[i - 1] / errs[i]);
      EXPECT_NEAR(order, 4, 0.3) << k.name << " between meshes " << i << " and " << i + 1;
    }
  }
}

// y' = -y + u(t), u = 1 for t < 1 and 0 after, periodic over [0, 2]: the forcing jumps in the
// middle, as the clock's light does. Exact: y(0) = 1/(e + 1).
TEST_F(Bvp4cTest, ForcingWithAJumpIsResolvedByRefinement) {
  const auto f = [](double t, const Vector& y, Vector& dy) { dy(0) = -y(0) + (t < 1 ? 1 : 0); };
  const double y0 = 1 / (std::numbers::e + 1);
  const auto exact = [y0](double t) {
    const double y1 = 1 + (y0 - 1) * std::exp(-1.0);
    return Vector{{t < 1 ? 1 + (y0 - 1) * std::exp(-t) : y1 * std::exp(-(t - 1))}};
  };
  BvpOptions o;
  o.BCJacobian = periodicBcJac;
  BvpStats st;
  const BvpMesh s = solvers::bvp4c(f, periodicBc, guessOn(0, 2, 7, Vector::Zero(1)), o, &st);
  EXPECT_EQ(solvers::lastWarning().identifier, "") << solvers::lastWarning().message;
  EXPECT_LT(maxError(s, exact), 1e-3);
  EXPECT_LT(s.x.size(), 200);
}

TEST_F(Bvp4cTest, TooSmallAMeshCapWarnsAndReturnsTheLastSolution) {
  BvpOptions o;
  o.RelTol = 1e-8;
  o.AbsTol = 1e-10;
  o.NMax = "6";
  BvpStats st;
  const BvpMesh s =
      solvers::bvp4c(forcedOscillator, periodicBc, guessOn(0, 2 * kPi, 5, Vector::Zero(2)), o, &st);
  EXPECT_EQ(solvers::lastWarning().identifier, solvers::kBvpMeshLimitId);
  EXPECT_THAT(solvers::lastWarning().message, HasSubstr("NMax = 6"));
  EXPECT_LE(s.x.size(), 6);
  EXPECT_EQ(s.y.cols(), s.x.size());
  EXPECT_TRUE(s.y.allFinite());
  EXPECT_GT(st.maxResidual, o.RelTol);
}

// A guess on more points than NMax is thinned to fit, and the tolerance is still met.
TEST_F(Bvp4cTest, AGuessLargerThanTheMeshCapIsThinned) {
  BvpOptions o;
  o.NMax = "40";
  o.BCJacobian = periodicBcJac;
  BvpStats st;
  const BvpMesh s = solvers::bvp4c(forcedOscillator, periodicBc,
                                   guessOn(0, 2 * kPi, 500, Vector::Zero(2)), o, &st);
  EXPECT_EQ(solvers::lastWarning().identifier, "");
  EXPECT_EQ(st.meshSizes.front(), 40);
  EXPECT_LE(s.x.size(), 40);
  EXPECT_EQ(s.x(0), 0);
  EXPECT_EQ(s.x(s.x.size() - 1), 2 * kPi);
  EXPECT_LT(maxError(s, oscillatorExact), 1e-3);
}

TEST(Bvp4cNMax, ReadsPositiveWholeNumbersAndRefusesOtherTexts) {
  EXPECT_EQ(solvers::parseNMax(std::nullopt, 23), 434);
  EXPECT_EQ(solvers::parseNMax(std::nullopt, 2), 5000);
  EXPECT_EQ(solvers::parseNMax("1000", 23), 1000);
  EXPECT_EQ(solvers::parseNMax(" 1e3 ", 23), 1000);
  for (const char* bad : {"", "abc", "0", "-5", "2.5", "1e400", "nan", "10 points"}) {
    try {
      solvers::parseNMax(std::string(bad), 23);
      ADD_FAILURE() << "accepted \"" << bad << "\"";
    } catch (const solvers::SolverError& e) {
      EXPECT_THAT(e.what(), HasSubstr(std::string("\"") + bad + "\"")) << bad;
    }
  }
}

TEST(Bvp4cGuess, MalformedGuessesAndOptionsAreRefusedWithAMessage) {
  const BvpMesh good = guessOn(0, 1, 4, Vector::Zero(2));
  struct Case {
    const char* name;
    BvpMesh guess;
    BvpOptions options;
    const char* message;
  };
  BvpMesh onePoint = guessOn(0, 1, 1, Vector::Zero(2));
  BvpMesh notIncreasing = good;
  notIncreasing.x(2) = notIncreasing.x(1);
  BvpMesh wrongColumns = good;
  wrongColumns.y = Matrix::Zero(2, 3);
  BvpMesh noRows = good;
  noRows.y = Matrix::Zero(0, 4);
  BvpMesh nanState = good;
  nanState.y(1, 1) = std::nan("");
  BvpOptions badTol;
  badTol.RelTol = -1;
  BvpOptions badNMax;
  badNMax.NMax = "many";
  BvpOptions nmaxOne;
  nmaxOne.NMax = "1";
  const Case cases[] = {
      {"one point", onePoint, {}, "at least 2 points"},
      {"not increasing", notIncreasing, {}, "strictly increasing"},
      {"wrong columns", wrongColumns, {}, "3 states for a mesh of 4 points"},
      {"no rows", noRows, {}, "no rows"},
      {"nan state", nanState, {}, "not a finite number"},
      {"negative RelTol", good, badTol, "RelTol"},
      {"NMax text", good, badNMax, "\"many\""},
      {"NMax of one point", good, nmaxOne, "at least 2 mesh points"},
  };
  for (const Case& k : cases) {
    try {
      solvers::bvp4c(quadratic, quadraticBc, k.guess, k.options);
      ADD_FAILURE() << k.name << ": accepted";
    } catch (const solvers::SolverError& e) {
      EXPECT_THAT(e.what(), HasSubstr(k.message)) << k.name;
    }
  }
}

TEST(Bvp4cFailures, ErrorsOfTheRightHandSidePassThrough) {
  const auto f = [](double, const Vector&, Vector&) { throw std::runtime_error("no light"); };
  EXPECT_THROW(
      {
        try {
          solvers::bvp4c(f, quadraticBc, guessOn(0, 1, 4, Vector::Zero(2)), {});
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "no light");
          throw;
        }
      },
      std::runtime_error);
}

TEST(Bvp4cFailures, ASingularSystemIsAnError) {
  // Periodic conditions on an autonomous linear system with a free phase and no forcing:
  // y' = 0 makes every constant a solution.
  const auto f = [](double, const Vector&, Vector& dy) { dy.setZero(); };
  EXPECT_THROW(solvers::bvp4c(f, periodicBc, guessOn(0, 1, 4, Vector::Ones(2)), {}),
               solvers::SolverError);
}

}  // namespace
