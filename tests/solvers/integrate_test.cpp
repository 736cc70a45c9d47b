// The integration driver and the output protocol, for every method of the method table: option
// checks, the protocol over forward and backward spans and spans before 0 (f last evaluated at
// every reported point), MaxStep, sampling from the interpolant, a right-hand side that turns
// into NaN, a solution that blows up, recovery where trial points leave the domain of f, and an
// output function that stops the integration.
#include "solvers/integrate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "context/message.h"
#include "solvers/methods.h"
#include "solvers/solver_error.h"
#include "test_problems.h"

namespace {

using context::num;
using solvers::Method;
using solvers::Options;
using solvers::Rhs;
using solvers::Vector;
using test_problems::methodName;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

const test_problems::KnownProblem kOsc = test_problems::oscillator();

// A method that never stops would hang the test; past this many evaluations f throws instead,
// which fails the test at once.
constexpr long kMaxEvaluations = 200000;

void countCall(long& calls) {
  if (++calls > kMaxEvaluations) {
    throw std::runtime_error("the method went on past " + std::to_string(kMaxEvaluations) +
                             " evaluations of f");
  }
}

class Integrate : public ::testing::TestWithParam<Method> {};

// ---- bad input ----

struct BadOption {
  const char* label;
  const char* name;
  double Options::*field;
  double value;
};

class IntegrateBadOption : public ::testing::TestWithParam<std::tuple<Method, BadOption>> {};

TEST_P(IntegrateBadOption, IsRefusedBeforeAnyEvaluation) {
  const auto& [method, c] = GetParam();
  Options o;
  o.*c.field = c.value;
  long evals = 0;
  Rhs f = [&](double t, const Vector& y, Vector& dy) {
    ++evals;
    kOsc.f(t, y, dy);
  };
  try {
    solvers::solve(method.keyword, f, 0, 1, kOsc.y0, o);
    FAIL() << "accepted " << c.name << " = " << c.value;
  } catch (const solvers::SolverError& e) {
    const std::string msg = e.what();
    EXPECT_NE(msg.find(c.name), std::string::npos) << msg;
    EXPECT_NE(msg.find(num(c.value)), std::string::npos) << msg;
  }
  EXPECT_EQ(evals, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Options, IntegrateBadOption,
    ::testing::Combine(
        ::testing::ValuesIn(solvers::kMethods),
        ::testing::Values(BadOption{"RelTolNaN", "RelTol", &Options::RelTol, kNaN},
                          BadOption{"RelTolZero", "RelTol", &Options::RelTol, 0},
                          BadOption{"RelTolNegative", "RelTol", &Options::RelTol, -1e-3},
                          BadOption{"AbsTolNaN", "AbsTol", &Options::AbsTol, kNaN},
                          BadOption{"AbsTolZero", "AbsTol", &Options::AbsTol, 0},
                          BadOption{"AbsTolNegative", "AbsTol", &Options::AbsTol, -1},
                          BadOption{"MaxStepNaN", "MaxStep", &Options::MaxStep, kNaN},
                          BadOption{"MaxStepZero", "MaxStep", &Options::MaxStep, 0},
                          BadOption{"MaxStepNegative", "MaxStep", &Options::MaxStep, -0.5},
                          BadOption{"MaxStepBelowSmallestStep", "MaxStep", &Options::MaxStep,
                                    1e-300},
                          BadOption{"RefineZero", "Refine", &Options::Refine, 0},
                          BadOption{"RefineFraction", "Refine", &Options::Refine, 2.5},
                          BadOption{"RefineNaN", "Refine", &Options::Refine, kNaN},
                          BadOption{"RefineInfinite", "Refine", &Options::Refine, kInf},
                          BadOption{"RefineHuge", "Refine", &Options::Refine, 1e300})),
    [](const auto& info) {
      return methodName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).label;
    });

TEST_P(Integrate, RefusesBadSpansAndStates) {
  const std::string_view m = GetParam().keyword;
  Options o;
  const Vector& y0 = kOsc.y0;
  EXPECT_THROW(solvers::solve(m, kOsc.f, 2, 2, y0, o), solvers::SolverError);
  EXPECT_THROW(solvers::solve(m, kOsc.f, 0, kInf, y0, o), solvers::SolverError);
  EXPECT_THROW(solvers::solve(m, kOsc.f, kNaN, 1, y0, o), solvers::SolverError);
  Vector bad = y0;
  bad[1] = kNaN;
  EXPECT_THROW(solvers::solve(m, kOsc.f, 0, 1, bad, o), solvers::SolverError);
  Rhs shortRhs = [](double, const Vector&, Vector& dy) { dy.resize(2); };
  EXPECT_THROW(solvers::solve(m, shortRhs, 0, 1, y0, o), solvers::SolverError);
}

TEST(IntegrateKeyword, UnknownKeywordIsRefusedWithTheChoices) {
  try {
    solvers::solve("ode99", kOsc.f, 0, 1, kOsc.y0, Options{});
    FAIL() << "accepted ode99";
  } catch (const solvers::SolverError& e) {
    EXPECT_NE(std::string(e.what()).find("ode99"), std::string::npos) << e.what();
  }
}

TEST_P(Integrate, RaisesTinyRelTolToItsFloor) {
  Options tiny, floor;
  tiny.RelTol = 1e-30;
  floor.RelTol = 100 * std::numeric_limits<double>::epsilon();
  tiny.AbsTol = floor.AbsTol = 1e-30;
  auto a = solvers::solve(GetParam().keyword, kOsc.f, 0, 0.01, kOsc.y0, tiny);
  auto b = solvers::solve(GetParam().keyword, kOsc.f, 0, 0.01, kOsc.y0, floor);
  EXPECT_TRUE(a.completed) << a.message;
  EXPECT_EQ(a.stats.nfev, b.stats.nfev);
  EXPECT_EQ(a.yLast, b.yLast);
}

// ---- the output protocol ----

struct Call {
  double t;
  Vector y;
  std::string flag;
  bool fLastHere;  // f was last evaluated at exactly (t, y)
};

struct Recording {
  std::vector<Call> calls;
  solvers::Result result;
};

Recording record(std::string_view method, const Rhs& rhs, double t0, double t1, const Vector& y0,
                 double refine, double maxStep) {
  Recording rec;
  double lastT = kNaN;
  Vector lastY;
  Rhs f = [&](double t, const Vector& y, Vector& dy) {
    rhs(t, y, dy);
    lastT = t;
    lastY = y;
  };
  Options o;
  o.RelTol = 1e-5;
  o.AbsTol = 1e-8;
  o.Refine = refine;
  o.MaxStep = maxStep;
  o.outputFcn = [&](double t, const Vector& y, std::string_view flag) {
    const bool here = lastT == t && lastY.size() == y.size() && lastY == y;
    rec.calls.push_back({t, y, std::string(flag), here});
    return 0;
  };
  rec.result = solvers::solve(method, f, t0, t1, y0, o);
  return rec;
}

struct SpanCase {
  const char* name;
  double t0, t1, refine, maxStep;
};

class IntegrateProtocol : public ::testing::TestWithParam<std::tuple<Method, SpanCase>> {};

// The oscillator started at t0 from (1, 0, 1/2): the rotation is known from any start.
TEST_P(IntegrateProtocol, ReportsEveryPointWithFEvaluatedThere) {
  const auto& [method, c] = GetParam();
  Recording rec = record(method.keyword, kOsc.f, c.t0, c.t1, kOsc.y0, c.refine, c.maxStep);
  const auto& calls = rec.calls;
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls.front().flag, "init");
  EXPECT_EQ(calls.front().t, c.t0);
  EXPECT_EQ(calls.back().flag, "done");
  const int dir = c.t1 > c.t0 ? 1 : -1;
  double worst = 0;
  for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
    EXPECT_TRUE(calls[i].fLastHere) << "call " << i << " at t = " << calls[i].t;
    if (i > 0) {
      EXPECT_EQ(calls[i].flag, "");
      EXPECT_GT(dir * (calls[i].t - calls[i - 1].t), 0) << "call " << i;
      if (i > 1) {
        EXPECT_LE(std::abs(calls[i].t - calls[i - 1].t), c.maxStep * (1 + 1e-12)) << "call " << i;
      }
    }
    const double d = calls[i].t - c.t0;
    worst = std::max(worst, std::hypot(calls[i].y[0] - std::cos(d), calls[i].y[1] + std::sin(d)));
  }
  const Call& last = calls[calls.size() - 2];
  EXPECT_EQ(last.t, c.t1);  // the end is hit exactly
  EXPECT_TRUE(rec.result.completed) << rec.result.message;
  EXPECT_EQ(rec.result.count, static_cast<long>(calls.size()) - 1);
  EXPECT_EQ(rec.result.tLast, c.t1);
  EXPECT_EQ(rec.result.yLast, last.y);
  // Refine - 1 points inside each step: the count is 1 + Refine * steps.
  EXPECT_EQ(rec.result.count, 1 + static_cast<long>(c.refine) * rec.result.stats.steps);
  // Every reported point, interpolated or not, is close to the solution at RelTol 1e-5.
  EXPECT_LT(worst, 2e-3);
}

INSTANTIATE_TEST_SUITE_P(
    Spans, IntegrateProtocol,
    ::testing::Combine(::testing::ValuesIn(solvers::kMethods),
                       ::testing::Values(SpanCase{"forward", 0, 10, 4, kInf},
                                         SpanCase{"backward", 3, -7, 4, kInf},
                                         SpanCase{"before0MaxStep", -20, -12, 1, 0.5},
                                         SpanCase{"backwardBefore0", -12, -20, 3, 0.7},
                                         SpanCase{"shorterThanMaxStep", 5, 5.001, 3, 100})),
    [](const auto& info) {
      return methodName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
    });

TEST_P(Integrate, KeepsEveryStepWithinMaxStepUpToTheEnd) {
  // A constant solution would take one step; at MaxStep 0.3, after 33 steps 0.31 remain, less
  // than 1.1 steps but more than MaxStep, which must not be taken in one step. Backward too.
  Rhs still = [](double, const Vector&, Vector& d) { d[0] = 0; };
  for (double dir : {1.0, -1.0}) {
    Recording rec = record(GetParam().keyword, still, 0, dir * 10.21, Vector::Ones(1), 1, 0.3);
    ASSERT_TRUE(rec.result.completed) << rec.result.message;
    EXPECT_EQ(rec.result.tLast, dir * 10.21);
    for (std::size_t i = 1; i + 1 < rec.calls.size(); ++i) {
      EXPECT_LE(std::abs(rec.calls[i].t - rec.calls[i - 1].t), 0.3 * (1 + 1e-12)) << "call " << i;
    }
    EXPECT_GE(rec.result.stats.steps, 35);
  }
}

TEST_P(Integrate, SamplesComeFromTheInterpolantWithoutEvaluations) {
  std::vector<double> ts;
  double worst = 0;
  Options o;
  o.RelTol = 1e-8;
  o.AbsTol = 1e-10;
  const auto plain = solvers::solve(GetParam().keyword, kOsc.f, 0, -8.2, kOsc.y0, o);
  for (int i = 0; i <= 20; ++i) o.sampleTimes.push_back(-0.5 * i);
  o.sampleFcn = [&](double t, const Vector& y) {
    ts.push_back(t);
    worst = std::max(worst, std::abs(y[0] - std::cos(t)));
  };
  const auto r = solvers::solve(GetParam().keyword, kOsc.f, 0, -8.2, kOsc.y0, o);
  ASSERT_EQ(ts.size(), 17u);  // 0 to -8 inclusive
  for (std::size_t i = 0; i < ts.size(); ++i) EXPECT_EQ(ts[i], -0.5 * static_cast<double>(i));
  EXPECT_LT(worst, 1e-5);
  EXPECT_EQ(r.stats.nfev, plain.stats.nfev);
  EXPECT_EQ(r.yLast, plain.yLast);
  EXPECT_EQ(r.count, 1 + r.stats.steps);
}

// ---- failures ----

TEST_P(Integrate, StopsWithAWarningWhenTheRightHandSideTurnsIntoNaN) {
  // f is NaN in its first component from t = 0.5 on, or everywhere (from the start); the second
  // component is stiff, so the implicit methods form Jacobians and iterate.
  for (double from : {0.5, -1.0}) {
    solvers::clearLastWarning();
    long calls = 0;
    Rhs f = [&](double t, const Vector& y, Vector& d) {
      countCall(calls);
      d[0] = t < from ? -y[0] : kNaN;
      d[1] = -100 * (y[1] - y[0]);
    };
    long reported = 0;
    Options o;
    o.outputFcn = [&](double, const Vector& y, std::string_view flag) {
      if (flag.empty()) {
        ++reported;
        EXPECT_TRUE(y.allFinite()) << "NaN from " << from;
      }
      return 0;
    };
    const auto r = solvers::solve(GetParam().keyword, f, 0, 1, Vector::Ones(2), o);
    EXPECT_FALSE(r.completed) << "NaN from " << from;
    EXPECT_LT(r.tLast, std::max(from, 0.0) + 1e-12) << "NaN from " << from;
    EXPECT_GE(r.tLast, std::max(from - 0.1, 0.0)) << "NaN from " << from;
    EXPECT_TRUE(r.yLast.allFinite());
    EXPECT_EQ(r.count, reported + 1);
    EXPECT_EQ(calls, r.stats.nfev);  // every evaluation goes through the counter
    EXPECT_LT(calls, 10000) << "NaN from " << from;
    EXPECT_FALSE(r.message.empty());
    EXPECT_NE(r.message.find("time"), std::string::npos) << r.message;
    EXPECT_FALSE(solvers::lastWarning().identifier.empty());
    EXPECT_EQ(solvers::lastWarning().message, r.message);
  }
}

// y' = y^2 from y(T) = 1 has the solution 1 / (T + 1 - t), which ends at T + 1. The steps the
// method needs shrink toward the end, so it must go on down to the smallest step, 16 spacings of
// t, never take a step below it, and stop there with a warning that names the time and that step;
// at T = 1e6 those spacings are 1.2e-10, and a smallest step that ignored t would make no
// progress.
TEST_P(Integrate, StopsWhereTheStepFallsBelowTheSmallestStep) {
  long calls = 0;
  Rhs f = [&](double, const Vector& y, Vector& dy) {
    countCall(calls);
    dy[0] = y[0] * y[0];
  };
  for (double T : {0.0, 1e6}) {
    calls = 0;
    solvers::clearLastWarning();
    std::vector<double> times;
    Options o;
    o.outputFcn = [&](double t, const Vector&, std::string_view flag) {
      if (flag != "done") times.push_back(t);
      return 0;
    };
    const auto r = solvers::solve(GetParam().keyword, f, T, T + 2, Vector::Ones(1), o);
    EXPECT_FALSE(r.completed) << "T = " << T;
    EXPECT_EQ(solvers::lastWarning().identifier, solvers::kStepTooSmallId) << "T = " << T;
    EXPECT_EQ(solvers::lastWarning().message, r.message);
    const double hMin = 16 * (std::nextafter(r.tLast, kInf) - r.tLast);
    EXPECT_NE(r.message.find(num(hMin)), std::string::npos) << r.message;
    EXPECT_NE(r.message.find(num(r.tLast)), std::string::npos) << r.message;
    EXPECT_NEAR(r.tLast, T + 1, 0.01) << "T = " << T;
    ASSERT_GE(times.size(), 3u);
    double smallest = kInf;
    for (std::size_t i = 1; i < times.size(); ++i) {
      smallest = std::min(smallest, times[i] - times[i - 1]);
    }
    const double lastStep = times.back() - times[times.size() - 2];
    EXPECT_GE(smallest, hMin * (1 - 1e-9)) << "T = " << T;
    EXPECT_LE(lastStep, 10 * hMin) << "T = " << T;
    std::printf("%s T = %g: last step %.3g smallest steps, %ld f\n",
                std::string(GetParam().keyword).c_str(), T, lastStep / hMin, r.stats.nfev);
  }
}

TEST_P(Integrate, RecoversWhenATrialPointLeavesTheDomainOfTheRightHandSide) {
  // y1' = -sqrt(y1) is NaN for y1 < 0; y1 = (1 - t/2)^2 reaches 0 at t = 2, so near the end a
  // long trial step or a Jacobian column lands where f is not defined. The method must shrink
  // the step (and form its Jacobian again at a good point), not give up.
  Rhs f = [](double, const Vector& y, Vector& d) {
    d[0] = y[0] >= 0 ? -std::sqrt(y[0]) : kNaN;
    d[1] = -100 * (y[1] - y[0]);
  };
  Options o;
  o.RelTol = 1e-6;
  o.AbsTol = 1e-8;
  const auto r = solvers::solve(GetParam().keyword, f, 0, 1.999, Vector::Ones(2), o);
  ASSERT_TRUE(r.completed) << r.message;
  EXPECT_NEAR(r.yLast[0], 2.5e-7, 1e-7);
}

TEST_P(Integrate, OutputFunctionCanStopTheIntegration) {
  Options o;
  int calls = 0;
  o.outputFcn = [&](double, const Vector&, std::string_view flag) {
    if (flag.empty()) ++calls;
    return calls == 3 ? 1 : 0;
  };
  solvers::clearLastWarning();
  const auto r = solvers::solve(GetParam().keyword, kOsc.f, 0, 100, kOsc.y0, o);
  EXPECT_FALSE(r.completed);
  EXPECT_EQ(r.count, 4);
  EXPECT_NE(r.message.find(num(r.tLast)), std::string::npos) << r.message;
  EXPECT_FALSE(solvers::lastWarning().identifier.empty());
}

INSTANTIATE_TEST_SUITE_P(Methods, Integrate, ::testing::ValuesIn(solvers::kMethods),
                         [](const auto& info) { return methodName(info.param); });

}  // namespace
