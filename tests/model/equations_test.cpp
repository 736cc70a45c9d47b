// The right-hand side of the clock model: the states and parameters that pin its formulas
// exactly (all states 0, the Hill half points, the shared terms that cancel to the bit), its
// agreement with the derivative of the reference trajectory, what it leaves in the simulation
// context, and its failures.
#include "model/equations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "clock_fixture.h"
#include "context/simulation_context.h"

using clock_fixture::eval;
using clock_fixture::params;
using clock_fixture::reference;
using clock_fixture::request;
using clock_fixture::resetContext;
using ::testing::HasSubstr;

namespace {

// Entry k (from 1) of a vector, as the formulas number it.
double& at(std::vector<double>& v, int k) { return v[static_cast<std::size_t>(k - 1)]; }
double& at(Eigen::VectorXd& v, int k) { return v(k - 1); }

TEST(Equations, AllStatesZeroLeaveOnlyTheConstantProductions) {
  for (double light : {0.0, 1.0}) {
    resetContext(params(), light);
    std::vector<double> P = params();
    const Eigen::VectorXd dydt = eval(Eigen::VectorXd::Zero(23));
    ASSERT_EQ(dydt.size(), 23);
    for (int k = 1; k <= 23; ++k) {
      double expected = 0.0;
      if (k == 3) expected = at(P, 13);  // repression by an absent repressor is full production
      if (k >= 20) expected = at(P, 96 + (k - 20));
      EXPECT_EQ(dydt(k - 1), expected) << "dydt(" << k << ") at light " << light;
    }
  }
}

// A regulator set to the threshold of a Hill term: the production term is exactly half its
// maximal rate (times the light factor for state 1). The removal parameters of that state are
// set to 0, so the derivative is the production term alone; its output code shows the same.
struct HalfPoint {
  const char* name;
  int state;      // the derivative
  int regulator;  // the state that regulates its production
  int threshold;  // the threshold parameter, given to the regulator
  int exponent;   // the Hill exponent parameter
  double n;       // the exponent used, or 0 to keep the job's value
  double ratio;   // the regulator as a multiple of the threshold
  double light;
  std::vector<int> zeroed;  // removal parameters set to 0
  int code;                 // the output code of the production rate
  int maxRate;
  double fraction;  // expected production / maximal rate
};

class HillHalfPoints : public ::testing::TestWithParam<HalfPoint> {};

TEST_P(HillHalfPoints, GiveTheExactFraction) {
  const HalfPoint& h = GetParam();
  std::vector<double> P = params();
  for (int k : h.zeroed) at(P, k) = 0.0;
  if (h.n != 0) at(P, h.exponent) = h.n;
  resetContext(P, h.light);
  request({static_cast<double>(h.code)});
  Eigen::VectorXd y = reference()[100].y;
  at(y, h.regulator) = h.ratio * at(P, h.threshold);
  const Eigen::VectorXd dydt = eval(y);
  const double expected = h.fraction * at(P, h.maxRate);
  if (h.ratio == 1.0) {
    EXPECT_EQ(dydt(h.state - 1), expected);
    EXPECT_EQ(context::ctx().OUTPUT[0], expected);
  } else {
    EXPECT_NEAR(dydt(h.state - 1), expected, 4e-16 * expected);
    EXPECT_NEAR(context::ctx().OUTPUT[0], expected, 4e-16 * expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Clock, HillHalfPoints,
    ::testing::Values(
        HalfPoint{"State1Dark", 1, 14, 2, 3, 0, 1.0, 0.0, {4, 6}, 20, 1, 0.5},
        HalfPoint{"State1Light", 1, 14, 2, 3, 0, 1.0, 1.0, {4, 6}, 20, 1, 1.0},
        HalfPoint{"State2", 2, 14, 8, 9, 0, 1.0, 0.0, {10, 12}, 22, 7, 0.5},
        HalfPoint{"State3Repressed", 3, 19, 14, 15, 0, 1.0, 0.0, {16, 18}, 24, 13, 0.5},
        HalfPoint{"State17", 17, 14, 82, 83, 0, 1.0, 0.0, {84, 86}, 26, 81, 0.5},
        // A non-whole exponent is a real power: (4K)^0.5 / ((4K)^0.5 + K^0.5) = 2/3.
        HalfPoint{"State1RealExponent", 1, 14, 2, 3, 0.5, 4.0, 0.0, {4, 6}, 20, 1, 2.0 / 3.0},
        HalfPoint{"State3RealExponent", 3, 19, 14, 15, 0.5, 4.0, 0.0, {16, 18}, 24, 13, 1.0 / 3.0}),
    [](const auto& info) { return std::string(info.param.name); });

// Every parameter 0 except those of one conversion, exchange or association pair: the term
// that leaves one state enters the other as the same value, so the derivatives cancel to the
// bit and every other derivative is 0.
struct SharedPair {
  const char* name;
  std::vector<int> kept;     // parameters keeping the job's values
  std::vector<int> leaving;  // states the forward term leaves (two for an association)
  int entering;              // the state it enters
};

class SharedTerms : public ::testing::TestWithParam<SharedPair> {};

TEST_P(SharedTerms, CancelExactly) {
  const SharedPair& s = GetParam();
  std::vector<double> P(103, 0.0);
  for (int k : s.kept) at(P, k) = params()[static_cast<std::size_t>(k - 1)];
  for (double light : {0.0, 1.0}) {
    resetContext(P, light);
    for (int row : {0, 37, 555, 1234}) {
      const Eigen::VectorXd dydt = eval(reference()[static_cast<std::size_t>(row)].y);
      const double in = dydt(s.entering - 1);
      EXPECT_NE(in, 0.0);
      for (int k : s.leaving) EXPECT_EQ(dydt(k - 1), -in) << "dydt(" << k << "), row " << row;
      for (int k = 1; k <= 23; ++k) {
        if (k == s.entering || std::ranges::find(s.leaving, k) != s.leaving.end()) continue;
        EXPECT_EQ(dydt(k - 1), 0.0) << "dydt(" << k << "), row " << row;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Clock, SharedTerms,
                         ::testing::Values(SharedPair{"Convert4To6", {20, 21, 22, 23}, {4}, 6},
                                           SharedPair{"Convert5To7", {28, 29, 30, 31}, {5}, 7},
                                           SharedPair{"Associate4And5Into8", {24, 25}, {4, 5}, 8},
                                           SharedPair{"Convert8To10", {39, 40, 41, 42}, {8}, 10},
                                           SharedPair{"Exchange8To9", {43, 44}, {8}, 9},
                                           SharedPair{"Convert9To11", {46, 47, 48, 49}, {9}, 11},
                                           SharedPair{
                                               "Associate9And14Into16", {50, 51}, {9, 14}, 16},
                                           SharedPair{"Convert12To13", {60, 61, 62, 63}, {12}, 13},
                                           SharedPair{"Exchange12To14", {64, 65}, {12}, 14},
                                           SharedPair{"Convert14To15", {70, 71, 72, 73}, {14}, 15},
                                           SharedPair{"Exchange18To19", {88, 89}, {18}, 19}),
                         [](const auto& info) { return std::string(info.param.name); });

// The derivative of the reference trajectory (a sixth-order central difference of its rows,
// 0.1 h apart, good to about 1e-6) against the right-hand side at the middle row, at times at
// least 0.3 h from a light switch. Moving any one index of a formula by one gives a mismatch
// of 1e-3 or more.
TEST(Equations, MatchTheDerivativeOfTheReferenceTrajectory) {
  const auto& ref = reference();
  const double h = 0.1;
  for (int i : {30, 85, 153, 200, 501, 1007, 1502, 2301}) {
    const auto row = [&](int k) -> const Eigen::VectorXd& {
      return ref[static_cast<std::size_t>(i + k)].y;
    };
    const double t = ref[static_cast<std::size_t>(i)].t;
    resetContext(params(), clock_fixture::lightAt(t));
    const Eigen::VectorXd fd =
        (-row(-3) + 9.0 * row(-2) - 45.0 * row(-1) + 45.0 * row(1) - 9.0 * row(2) + row(3)) /
        (60.0 * h);
    const Eigen::VectorXd f = eval(row(0), t);
    for (int k = 0; k < 23; ++k) {
      EXPECT_LT(std::abs(fd(k) - f(k)), 2e-5 * (1.0 + std::abs(f(k))))
          << "dydt(" << k + 1 << ") at t = " << t;
    }
  }
}

bool sameBits(const double* a, const double* b, std::size_t n) {
  return std::memcmp(a, b, n * sizeof(double)) == 0;
}

TEST(Equations, RepeatedEvaluationsAreBitIdentical) {
  resetContext(params(), 1.0);
  std::vector<double> all(67);
  for (int c = 1; c <= 67; ++c) all[static_cast<std::size_t>(c - 1)] = c;
  request(all);
  const Eigen::VectorXd& y = reference()[777].y;
  const Eigen::VectorXd first = eval(y, 5.0);
  const std::vector<double> firstOutput = context::ctx().OUTPUT;
  eval(reference()[1500].y, 3.0);  // another state in between leaves nothing behind
  const Eigen::VectorXd again = eval(y, 5.0);
  EXPECT_TRUE(sameBits(first.data(), again.data(), 23));
  EXPECT_TRUE(sameBits(firstOutput.data(), context::ctx().OUTPUT.data(), 67));
}

// LD_VAL, TEMP_VAL and P come from the lookups at the evaluation's time: only the first
// light-dark value enters, the temperature enters nothing, a parameter perturbation in force
// enters the equations.
TEST(Equations, TakeTheSurroundingsInForceAtTheirTime) {
  const Eigen::VectorXd& y = reference()[420].y;
  resetContext(params(), 1.0);
  const Eigen::VectorXd plain = eval(y, 50.0);

  auto& c = context::ctx();
  c.HAS_LD = 3;
  c.LD_DEF.reset(0, 4);
  const double ldRow[] = {0.0, 1.0, 99.0, -7.0};
  c.LD_DEF.appendRow(ldRow);
  c.HAS_TEMP = 1;
  const double tempRow[] = {0.0, 21.5};
  c.TEMP_DEF.appendRow(tempRow);
  const Eigen::VectorXd withMore = eval(y, 50.0);
  EXPECT_TRUE(sameBits(plain.data(), withMore.data(), 23));
  EXPECT_EQ(c.LD_VAL, (std::vector<double>{1.0, 99.0, -7.0}));
  EXPECT_EQ(c.TEMP_VAL, 21.5);

  // Production of state 20 set to 2 from t = 40 to 60: the same derivatives as base
  // parameters holding 2 there, and the base ones again from t = 60.
  std::vector<double> changed = params();
  changed[95] = 2.0;
  c.PARAM_VALS = changed;
  const Eigen::VectorXd direct = eval(y, 50.0);
  c.PARAM_VALS = params();
  c.PARAM_PET = {{96, 40.0, 60.0, 2.0, 'a'}};
  const Eigen::VectorXd perturbed = eval(y, 50.0);
  EXPECT_EQ(c.P, changed);
  EXPECT_TRUE(sameBits(perturbed.data(), direct.data(), 23));
  EXPECT_NE(perturbed(19), plain(19));
  EXPECT_TRUE(sameBits(eval(y, 60.0).data(), plain.data(), 23));
  EXPECT_EQ(c.P, params());
}

// Thresholds and exponents of the Hill terms switched by perturbations between evaluations,
// in an order where each evaluation's Hill parameters differ from the one before: every
// production rate is that of its formula with the parameters of its time.
TEST(Equations, SeeHillParametersChangeBetweenEvaluations) {
  const std::vector<context::ParamPerturbation> records = {
      {2, 10, 20, 2.0, 'f'},   // threshold of state 1
      {15, 20, 30, 0.5, 'a'},  // exponent of the repression of state 3
      {82, 30, 40, 1.5, 'f'},  // threshold of state 17
      {9, 40, 50, 2.5, 'a'},   // exponent of state 2, now unlike that of state 17
      {83, 50, 60, 2.0, 'a'},  // exponent of state 17, now like that of state 1
  };
  resetContext(params(), 1.0);
  request({20, 22, 24, 26});
  context::ctx().PARAM_PET = records;
  const Eigen::VectorXd& y = reference()[1300].y;
  for (double t : {55, 5, 35, 15, 45, 25, 5, 55}) {
    eval(y, t);
    std::vector<double> P = params();
    for (const auto& r : records) {
      double& p = at(P, r.param);
      if (t >= r.on && t < r.off) p = r.type == 'a' ? r.size : p * r.size;
    }
    const double x = y(13);
    const std::vector<double> expected = {
        (1.0 + 1) * at(P, 1) *
            (std::pow(x, at(P, 3)) / (std::pow(x, at(P, 3)) + std::pow(at(P, 2), at(P, 3)))),
        at(P, 7) * (std::pow(x, at(P, 9)) / (std::pow(x, at(P, 9)) + std::pow(at(P, 8), at(P, 9)))),
        at(P, 13) * (std::pow(at(P, 14), at(P, 15)) /
                     (std::pow(at(P, 14), at(P, 15)) + std::pow(y(18), at(P, 15)))),
        at(P, 81) *
            (std::pow(x, at(P, 83)) / (std::pow(x, at(P, 83)) + std::pow(at(P, 82), at(P, 83)))),
    };
    EXPECT_EQ(context::ctx().OUTPUT, expected) << "t = " << t;
  }
}

TEST(Equations, ReadTheFirst23EntriesOfALongerState) {
  resetContext(params(), 0.0);
  const Eigen::VectorXd& y = reference()[900].y;
  Eigen::VectorXd longer(25);
  longer << y, 5.0, 6.0;
  const Eigen::VectorXd dydt = eval(longer);
  ASSERT_EQ(dydt.size(), 23);
  EXPECT_TRUE(sameBits(dydt.data(), eval(y).data(), 23));
}

struct Failure {
  const char* name;
  std::function<void(Eigen::VectorXd&)> setUp;  // changes the context or the state
  std::string message;                          // part of the message
};

class EquationFailures : public ::testing::TestWithParam<Failure> {};

TEST_P(EquationFailures, NameWhatIsMissing) {
  resetContext(params(), 1.0);
  Eigen::VectorXd y = reference()[10].y;
  GetParam().setUp(y);
  Eigen::VectorXd dydt;
  try {
    model::equations(1.0, y, dydt);
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr(GetParam().message));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Clock, EquationFailures,
    ::testing::Values(
        Failure{"NoLightDarkSchedule", [](Eigen::VectorXd&) { context::ctx().HAS_LD = 0; },
                "LD.txt is missing or holds no light value"},
        Failure{"NegativeLightDarkFlag", [](Eigen::VectorXd&) { context::ctx().HAS_LD = -1; },
                "LD.txt is missing or holds no light value"},
        Failure{"ParameterVectorOf102",
                [](Eigen::VectorXd&) { context::ctx().PARAM_VALS.resize(102); },
                "The parameter vector has 102 entries: parameter 103 is missing (Params.txt "
                "must hold at least 103 numbers)."},
        Failure{"NoParameters", [](Eigen::VectorXd&) { context::ctx().PARAM_VALS.clear(); },
                "The parameter vector has 0 entries: parameter 1 is missing"},
        Failure{"StateOf22", [](Eigen::VectorXd& y) { y.conservativeResize(22); },
                "The state vector has 22 entries: state 23 is missing"},
        Failure{"EmptyState", [](Eigen::VectorXd& y) { y.resize(0); },
                "The state vector has 0 entries: state 1 is missing"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
