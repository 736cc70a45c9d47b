// Tests of the boundary-value method: problems with known solutions solved to tolerance, the
// fourth order of the collocation at the mesh points, a forcing with a jump, the mesh cap, and
// the refusal of malformed guesses and settings.
#include "solvers/bvp4c.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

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

// The mesh cap and a mesh at the resolution of the numbers end the solve with a status and a
// message; the last-warning record is left to the caller.
// The same forcing with its jump as a breakpoint: the jump is a fixed mesh point, the interval
// ending there sees the left limit (u = 1; u(1) itself is 0), so the tolerance is met on a small
// mesh. Breakpoints outside the interval or on its ends change nothing.
TEST_F(Bvp4cTest, BreakpointsAreFixedMeshPointsSeenFromInside) {
  const auto f = [](double t, const Vector& y, Vector& dy) { dy(0) = -y(0) + (t < 1 ? 1 : 0); };
  const double y0 = 1 / (std::numbers::e + 1);
  const auto exact = [y0](double t) {
    const double y1 = 1 + (y0 - 1) * std::exp(-1.0);
    return Vector{{t < 1 ? 1 + (y0 - 1) * std::exp(-t) : y1 * std::exp(-(t - 1))}};
  };
  for (double tol : {1e-4, 1e-8}) {
    BvpOptions o;
    o.RelTol = tol;
    o.AbsTol = tol * 1e-2;
    o.BCJacobian = periodicBcJac;
    o.breakpoints = {-1, 0, 1, 2, 5};
    BvpStats st;
    const solvers::BvpSolution s =
        solvers::bvp4c(f, periodicBc, guessOn(0, 2, 6, Vector::Zero(1)), o, &st);
    ASSERT_EQ(s.status, solvers::BvpStatus::Converged) << s.message;
    const auto at1 = std::find(s.x.data(), s.x.data() + s.x.size(), 1.0);
    ASSERT_NE(at1, s.x.data() + s.x.size()) << "the breakpoint is no mesh point";
    EXPECT_LT(maxError(s, exact), 10 * tol) << "RelTol " << tol;
    EXPECT_EQ(std::count(st.meshSizes.begin(), st.meshSizes.end(), 0), 0);
    EXPECT_LT(s.x.size(), tol > 1e-6 ? 30 : 300) << "RelTol " << tol;
    EXPECT_EQ(s.x(0), 0);
    EXPECT_EQ(s.x(s.x.size() - 1), 2);
  }
  BvpOptions unsorted;
  unsorted.breakpoints = {1, 0.5};
  EXPECT_THROW(solvers::bvp4c(f, periodicBc, guessOn(0, 2, 6, Vector::Zero(1)), unsorted),
               solvers::SolverError);
  BvpOptions tooMany;
  tooMany.NMax = "4";
  tooMany.breakpoints = {0.5, 1, 1.5};
  EXPECT_THROW(solvers::bvp4c(f, periodicBc, guessOn(0, 2, 6, Vector::Zero(1)), tooMany),
               solvers::SolverError);
}

TEST_F(Bvp4cTest, MeshLimitsEndWithAStatusAndTheLastSolution) {
  BvpOptions o;
  o.RelTol = 1e-8;
  o.AbsTol = 1e-10;
  o.NMax = "6";
  BvpStats st;
  const solvers::BvpSolution s =
      solvers::bvp4c(forcedOscillator, periodicBc, guessOn(0, 2 * kPi, 5, Vector::Zero(2)), o, &st);
  EXPECT_EQ(s.status, solvers::BvpStatus::MeshLimit);
  EXPECT_STREQ(solvers::identifier(s.status), solvers::kBvpMeshLimitId);
  EXPECT_THAT(s.message, HasSubstr("NMax = 6"));
  EXPECT_EQ(solvers::lastWarning().identifier, "");
  EXPECT_LE(s.x.size(), 6);
  EXPECT_EQ(s.y.cols(), s.x.size());
  EXPECT_TRUE(s.y.allFinite());
  EXPECT_GT(st.maxResidual, o.RelTol);
  EXPECT_EQ(s.maxResidual, st.maxResidual);

  // Near 1e16 the doubles are 2 apart: an interval of 2 cannot be split.
  const double x0 = 1e16;
  const auto wave = [x0](double x, const Vector&, Vector& dy) { dy(0) = std::cos(x - x0); };
  const auto start = [](const Vector& ya, const Vector&, Vector& r) { r(0) = ya(0); };
  const solvers::BvpSolution t =
      solvers::bvp4c(wave, start, guessOn(x0, x0 + 8, 5, Vector::Zero(1)), {});
  EXPECT_EQ(t.status, solvers::BvpStatus::MeshStalled);
  EXPECT_STREQ(solvers::identifier(t.status), solvers::kBvpMeshStallId);
  EXPECT_THAT(t.message, HasSubstr("cannot refine the mesh of 5 points"));
  EXPECT_EQ(t.x.size(), 5);
  EXPECT_EQ(solvers::identifier(solvers::BvpStatus::Converged), std::string());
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

// Newton keeps its Jacobian while the corrections shrink fast: fewer Jacobians than
// corrections, on a nonlinear problem started far from its solution, and the same solution.
TEST_F(Bvp4cTest, NewtonReusesItsJacobianWhileItConverges) {
  for (double start : {1.1, 0.5}) {
    BvpMesh g = guessOn(0, 1, 33, Vector::Zero(2));
    for (Eigen::Index i = 0; i < g.x.size(); ++i) g.y.col(i) = quadraticExact(g.x(i)) * start;
    BvpStats st;
    const BvpMesh s = solvers::bvp::solveOnMesh(quadratic, quadraticBc, g, 1e-12, &st);
    EXPECT_LT(st.jacobians, st.newtonIterations) << "guess " << start;
    EXPECT_LT(maxError(s, quadraticExact), 1e-5) << "guess " << start;
    // Each Jacobian costs n columns at 2N - 1 points; the rest are residual evaluations.
    EXPECT_LE(st.nfev, st.jacobians * 2 * 65 + (st.newtonIterations + 2) * 65) << start;
  }
}

// The residual of every interval, against an independent quadrature of the cubic's defect:
// h times the root mean square of S' - f, relative to the largest |y| at the interval's ends and
// midpoint or AbsTol / RelTol. y' = exp(x) (f independent of y) on a coarse uneven mesh, the
// states solving the collocation equations (Simpson's rule from y(0) = -2).
TEST(Bvp4cResidual, IsTheScaledRootMeanSquareOfTheDefect) {
  const solvers::BvpRhsP g = [](double x, const Vector&, const Vector&, Vector& dy) {
    dy(0) = std::exp(x);
  };
  const solvers::BcFunP bc = [](const Vector& ya, const Vector&, const Vector&, Vector& r) {
    r(0) = ya(0);
  };
  const solvers::BcJacFunP none;
  const std::vector<double> noBreakpoints;
  const Vector x{{0, 0.4, 1.0, 1.9, 2.2}};
  Matrix Y(1, 5);
  Y(0, 0) = -2;
  for (int i = 0; i < 4; ++i) {
    const double h = x(i + 1) - x(i);
    Y(0, i + 1) =
        Y(0, i) + h / 6 * (std::exp(x(i)) + 4 * std::exp(x(i) + h / 2) + std::exp(x(i + 1)));
  }
  struct Tol {
    double rel, abs;
  };
  for (const Tol tol : {Tol{1e-3, 1e-6}, Tol{1e-3, 10}}) {
    BvpStats st;
    const solvers::bvp::Problem p{g, bc, none, 1, 0, tol.rel, tol.abs, noBreakpoints, st};
    solvers::bvp::Collocation c;
    solvers::bvp::Workspace w;
    const Vector none0;
    solvers::bvp::evaluate(p, x, Y, none0, c, w);
    const Vector res = solvers::bvp::intervalResiduals(p, x, Y, none0, c, w);
    ASSERT_EQ(res.size(), 4);
    for (int i = 0; i < 4; ++i) {
      const double a = x(i), h = x(i + 1) - a, ya = Y(0, i), yb = Y(0, i + 1);
      const double fa = std::exp(a), fb = std::exp(a + h);
      // S' of the cubic Hermite through (ya, fa), (yb, fb), by composite Simpson.
      const auto defect2 = [&](double t) {
        const double dS = (6 * t * t - 6 * t) / h * ya + (3 * t * t - 4 * t + 1) * fa +
                          (-6 * t * t + 6 * t) / h * yb + (3 * t * t - 2 * t) * fb;
        const double r = dS - std::exp(a + t * h);
        return r * r;
      };
      const int m = 2000;
      double sum = defect2(0) + defect2(1);
      for (int k = 1; k < m; ++k) sum += (k % 2 ? 4 : 2) * defect2(static_cast<double>(k) / m);
      const double meanSquare = sum / (3.0 * m);  // the mean over the interval
      const double ymid = (ya + yb) / 2 - h / 8 * (fb - fa);
      const double scale =
          std::max({std::abs(ya), std::abs(yb), std::abs(ymid), tol.abs / tol.rel});
      const double expected = h * std::sqrt(meanSquare) / scale;
      EXPECT_NEAR(res(i), expected, 0.03 * expected) << "interval " << i << ", AbsTol " << tol.abs;
    }
  }
}

// Unknown parameters: y'' + lambda y = 0 on [0, pi] with y(0) = y(pi) = 0 and y'(0) = 1 has
// the eigenvalues lambda = k^2 (y = sin(k x) / k); each guess finds the one nearest it, with
// the boundary Jacobian analytic or by finite differences.
TEST_F(Bvp4cTest, UnknownParametersAreSolvedWithTheStates) {
  const solvers::BvpRhsP f = [](double, const Vector& y, const Vector& p, Vector& dy) {
    dy(0) = y(1);
    dy(1) = -p(0) * y(0);
  };
  const solvers::BcFunP bc = [](const Vector& ya, const Vector& yb, const Vector&, Vector& r) {
    r(0) = ya(0);
    r(1) = yb(0);
    r(2) = ya(1) - 1;
  };
  long bcjacCalls = 0;
  const solvers::BcJacFunP bcjac = [&bcjacCalls](const Vector&, const Vector&, const Vector&,
                                                 Matrix& dya, Matrix& dyb, Matrix& dp) {
    ++bcjacCalls;
    dya.setZero(3, 2);
    dyb.setZero(3, 2);
    dp.setZero(3, 1);
    dya(0, 0) = 1;
    dyb(1, 0) = 1;
    dya(2, 1) = 1;
  };
  for (int k : {1, 2, 3}) {
    for (bool analytic : {true, false}) {
      BvpMesh g = guessOn(0, kPi, 10, Vector::Zero(2));
      for (Eigen::Index i = 0; i < g.x.size(); ++i) {
        g.y.col(i) << std::sin(k * g.x(i)) / k * 0.8, std::cos(k * g.x(i)) * 0.8;
      }
      BvpOptions o;
      o.RelTol = 1e-7;
      o.AbsTol = 1e-9;
      if (analytic) o.BCJacobianP = bcjac;
      BvpStats st;
      const solvers::BvpSolution s = solvers::bvp4c(f, bc, g, Vector{{0.85 * k * k}}, o, &st);
      ASSERT_EQ(s.status, solvers::BvpStatus::Converged) << s.message;
      ASSERT_EQ(s.parameters.size(), 1);
      EXPECT_NEAR(s.parameters(0), k * k, 1e-6 * k * k) << "k " << k << " analytic " << analytic;
      EXPECT_LT(maxError(s,
                         [k](double x) {
                           return Vector{{std::sin(k * x) / k, std::cos(k * x)}};
                         }),
                1e-6)
          << "k " << k;
      EXPECT_EQ(bcjacCalls, analytic ? st.jacobians : 0) << "k " << k;
      bcjacCalls = 0;
    }
  }
  // Too few boundary conditions for the unknowns.
  const solvers::BcFunP twoOnly = [](const Vector& ya, const Vector& yb, const Vector&, Vector& r) {
    r.resize(2);
    r << ya(0), yb(0);
  };
  try {
    solvers::bvp4c(f, twoOnly, guessOn(0, kPi, 10, Vector::Ones(2)), Vector{{1.0}}, {});
    ADD_FAILURE() << "accepted";
  } catch (const solvers::SolverError& e) {
    EXPECT_THAT(e.what(), HasSubstr("2 residuals where 3 are needed"));
  }
}

// The block elimination of the collocation Jacobian against a dense LU of the same matrix, on
// linear problems y' = J(x) y + Jp p with random coefficients and boundary conditions
// Da ya + Db yb + Dp p: periodic-like (coupling both ends), separated (some rows on ya, the
// others on yb), with and without parameters, the shortest mesh, uneven meshes and a stiff
// J (h |lambda| up to 10^3). The solution must match the dense one to rounding and leave a
// residual at the rounding level of the matrix.
TEST(Bvp4cBlockSolve, MatchesADenseSolveOfTheCollocationJacobian) {
  struct Case {
    Eigen::Index n, np, N;
    bool separated;
    double stiffness;
  };
  const Case cases[] = {{1, 0, 2, false, 1},    {2, 0, 5, false, 1}, {3, 1, 2, false, 1},
                        {3, 1, 17, false, 1},   {4, 2, 40, true, 1}, {5, 0, 12, true, 1},
                        {6, 1, 30, false, 1e4}, {2, 3, 9, false, 10}};
  for (const Case& k : cases) {
    std::srand(static_cast<unsigned>(7 * k.n + 3 * k.np + k.N));
    const Eigen::Index nb = k.n + k.np;
    const Matrix J0 = Matrix::Random(k.n, k.n);
    const Matrix J1 = Matrix::Random(k.n, k.n);
    Matrix stiff = Matrix::Zero(k.n, k.n);
    stiff(0, 0) = -k.stiffness;
    const Matrix Jp = Matrix::Random(k.n, k.np);
    Matrix Da = Matrix::Random(nb, k.n), Db = Matrix::Random(nb, k.n);
    if (k.separated) {
      Da.bottomRows(nb / 2).setZero();
      Db.topRows(nb - nb / 2).setZero();
    }
    const Matrix Dp = Matrix::Random(nb, k.np);
    const solvers::BvpRhsP f = [&](double x, const Vector& y, const Vector& p, Vector& dy) {
      dy = (J0 + x * J1 + stiff) * y + Jp * p;
    };
    const solvers::BcFunP bc = [&](const Vector& ya, const Vector& yb, const Vector& p, Vector& r) {
      r = Da * ya + Db * yb + Dp * p;
    };
    const solvers::BcJacFunP bcjac = [&](const Vector&, const Vector&, const Vector&, Matrix& dya,
                                         Matrix& dyb, Matrix& dp) {
      dya = Da;
      dyb = Db;
      dp = Dp;
    };
    const std::vector<double> noBreakpoints;
    BvpStats st;
    const solvers::bvp::Problem p{f, bc, bcjac, k.n, k.np, 1e-3, 1e-6, noBreakpoints, st};
    Vector x = Vector::LinSpaced(k.N, 0, 1);
    for (Eigen::Index i = 1; i + 1 < k.N; ++i) x(i) += 0.3 * (x(i + 1) - x(i)) * std::sin(i);
    const Matrix Y = Matrix::Random(k.n, k.N);
    const Vector P = Vector::Random(k.np);
    solvers::bvp::Collocation c;
    solvers::bvp::Workspace w;
    solvers::bvp::evaluate(p, x, Y, P, c, w);
    solvers::bvp::jacobian(p, x, Y, P, c, w);
    const Matrix M(w.M);
    const Vector rhs = Vector::Random(M.rows());
    Vector d;
    solvers::bvp::solveJacobian(p, k.N, w, rhs, d);
    const Vector dense = M.fullPivLu().solve(rhs);
    const std::string at = "n " + std::to_string(k.n) + " np " + std::to_string(k.np) + " N " +
                           std::to_string(k.N) + " stiffness " + std::to_string(k.stiffness);
    ASSERT_EQ(d.size(), M.cols()) << at;
    EXPECT_LT((M * d - rhs).norm(), 1e-13 * M.norm() * d.norm()) << at;
    EXPECT_LT((d - dense).norm(), 1e-9 * dense.norm()) << at;
  }
}

// The next mesh from the residuals (RelTol 1): split in two above it, in three above 100 times
// it, merge two neighbours both below 1/50 of it unless the point between them is fixed, and
// never repeat a point that the numbers cannot resolve.
TEST(Bvp4cMesh, NextMeshSplitsMergesAndKeepsFixedPoints) {
  struct Case {
    const char* name;
    std::vector<double> x, residuals, fixed, expected;
  };
  const double one = 1, next = std::nextafter(1.0, 2.0);
  const Case cases[] = {
      {"kept", {0, 1, 2}, {0.5, 1}, {}, {0, 1, 2}},
      {"split in two", {0, 1, 2}, {2, 0.5}, {}, {0, 0.5, 1, 2}},
      {"split in three", {0, 3, 4}, {101, 0.5}, {}, {0, 1, 2, 3, 4}},
      {"merged", {0, 1, 2, 3}, {0.01, 0.01, 0.5}, {}, {0, 2, 3}},
      {"one below is not merged", {0, 1, 2}, {0.01, 0.03}, {}, {0, 1, 2}},
      {"fixed point not merged", {0, 1, 2, 3}, {0.01, 0.01, 0.01}, {1}, {0, 1, 3}},
      {"below resolution", {one, next}, {5}, {}, {one, next}},
  };
  for (const Case& k : cases) {
    const Vector x = Eigen::Map<const Vector>(k.x.data(), static_cast<Eigen::Index>(k.x.size()));
    const Vector r =
        Eigen::Map<const Vector>(k.residuals.data(), static_cast<Eigen::Index>(k.residuals.size()));
    const Vector got = solvers::bvp::nextMesh(x, r, 1.0, k.fixed);
    EXPECT_EQ(std::vector<double>(got.data(), got.data() + got.size()), k.expected) << k.name;
  }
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
