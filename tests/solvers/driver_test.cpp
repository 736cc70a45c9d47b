// The shared integration driver, exercised through the non-stiff methods: option checks, the
// output protocol (with f last evaluated at every reported point), span directions, failures
// of the right-hand side and the last-warning record.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "context/message.h"
#include "solvers/integrate.h"
#include "solvers/solver_error.h"

namespace {

using solvers::Options;
using solvers::Rhs;
using solvers::Vector;

// Keywords as solvers::solve takes them. Tests that loop over this list put the keyword in their
// failure text, since one test body then covers several methods.
const char* const kNonstiff[] = {"ode45", "ode23", "ode113"};

// y1' = y2, y2' = -y1, y3' = -y3 + sin t: smooth, with a decaying and an oscillating part.
void testRhs(double t, const Vector& y, Vector& dy) {
  // The first two equations do not contain t, so from (1, 0) at any t0 they give cos(t - t0) and
  // -sin(t - t0). The third depends on t itself.
  dy[0] = y[1];
  dy[1] = -y[0];
  dy[2] = -y[2] + std::sin(t);
}

// The temporary std::vector lives until the return value has been built, so the mapped values are
// copied into the Vector before their storage goes away.
Vector testY0() { return Vector::Map(std::vector<double>{1.0, 0.0, 0.5}.data(), 3); }

// ---- bad input ----

struct BadOption {
  const char* name;
  // A pointer to member lets one test body set whichever double option the row names.
  double Options::*field;
  double value;
};

class DriverBadOption : public ::testing::TestWithParam<BadOption> {};

TEST_P(DriverBadOption, IsRefusedBeforeAnyEvaluation) {
  const BadOption& c = GetParam();
  Options o;
  // Member access binds tighter than .*, so this reads as o.*(c.field) and sets the chosen field,
  // leaving the others at their defaults.
  o.*c.field = c.value;
  long evals = 0;
  Rhs f = [&](double t, const Vector& y, Vector& dy) {
    ++evals;
    testRhs(t, y, dy);
  };
  try {
    solvers::solve("ode45", f, 0, 1, testY0(), o);
    // FAIL returns from the test, so the checks below run only when a SolverError was caught.
    FAIL() << "accepted " << c.name << " = " << c.value;
  } catch (const solvers::SolverError& e) {
    const std::string msg = e.what();
    EXPECT_NE(msg.find(c.name), std::string::npos) << msg;
    // The expected text comes from context::num, so the test does not depend on how NaN, infinity
    // or 1e-300 is written out.
    EXPECT_NE(msg.find(context::num(c.value)), std::string::npos) << msg;
  }
  // The refusal has to come from the option check itself: a solver that first evaluated f at the
  // start and then complained would fail here.
  EXPECT_EQ(evals, 0);
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Besides NaN, zero and negative values, the rows hold numbers that pass a plain sign check: a
// MaxStep of 1e-300 is positive but far below the spacing of doubles over most of the span, and a
// Refine of 1e300 is whole and finite but too large for any integer type.
INSTANTIATE_TEST_SUITE_P(
    Options, DriverBadOption,
    ::testing::Values(
        BadOption{"RelTol", &Options::RelTol, kNaN}, BadOption{"RelTol", &Options::RelTol, 0},
        BadOption{"RelTol", &Options::RelTol, -1e-3}, BadOption{"AbsTol", &Options::AbsTol, kNaN},
        BadOption{"AbsTol", &Options::AbsTol, 0}, BadOption{"AbsTol", &Options::AbsTol, -1},
        BadOption{"MaxStep", &Options::MaxStep, kNaN}, BadOption{"MaxStep", &Options::MaxStep, 0},
        BadOption{"MaxStep", &Options::MaxStep, -0.5},
        BadOption{"MaxStep", &Options::MaxStep, 1e-300}, BadOption{"Refine", &Options::Refine, 0},
        BadOption{"Refine", &Options::Refine, 2.5}, BadOption{"Refine", &Options::Refine, kNaN},
        BadOption{"Refine", &Options::Refine, kInf}, BadOption{"Refine", &Options::Refine, 1e300}));

// Each call spoils one thing: an empty span, an infinite end, a NaN start, a NaN in the state, an
// unknown keyword, and an f that shrinks dy to 2 values for 3 states. The last can be noticed only
// once f has been called.
TEST(Driver, RefusesBadSpansAndStates) {
  Options o;
  const Vector y0 = testY0();
  EXPECT_THROW(solvers::solve("ode45", testRhs, 2, 2, y0, o), solvers::SolverError);
  EXPECT_THROW(solvers::solve("ode45", testRhs, 0, kInf, y0, o), solvers::SolverError);
  EXPECT_THROW(solvers::solve("ode45", testRhs, kNaN, 1, y0, o), solvers::SolverError);
  Vector bad = y0;
  bad[1] = kNaN;
  EXPECT_THROW(solvers::solve("ode45", testRhs, 0, 1, bad, o), solvers::SolverError);
  EXPECT_THROW(solvers::solve("ode99", testRhs, 0, 1, y0, o), solvers::SolverError);
  Rhs shortRhs = [](double, const Vector&, Vector& dy) { dy.resize(2); };
  EXPECT_THROW(solvers::solve("ode45", shortRhs, 0, 1, y0, o), solvers::SolverError);
}

TEST(Driver, RaisesTinyRelTolToItsFloor) {
  Options tiny, floor;
  tiny.RelTol = 1e-30;
  // The floor is 100 epsilon, about 2.2e-14. Both runs share AbsTol, so if 1e-30 is raised to
  // exactly this value they take identical steps, which is why the evaluation counts and the final
  // states are compared for equality. The short span keeps the run small at such a tolerance.
  floor.RelTol = 100 * std::numeric_limits<double>::epsilon();
  tiny.AbsTol = floor.AbsTol = 1e-30;
  auto a = solvers::solve("ode45", testRhs, 0, 0.1, testY0(), tiny);
  auto b = solvers::solve("ode45", testRhs, 0, 0.1, testY0(), floor);
  EXPECT_TRUE(a.completed);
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

Recording record(const char* method, double t0, double t1, double refine, double maxStep) {
  Recording rec;
  // NaN equals nothing, so a report made before f was ever called is recorded as not evaluated
  // there.
  double lastT = kNaN;
  Vector lastY;
  Rhs f = [&](double t, const Vector& y, Vector& dy) {
    testRhs(t, y, dy);
    lastT = t;
    lastY = y;
  };
  Options o;
  o.RelTol = 1e-5;
  o.AbsTol = 1e-8;
  o.Refine = refine;
  o.MaxStep = maxStep;
  o.outputFcn = [&](double t, const Vector& y, std::string_view flag) {
    // The comparison is exact on purpose: f at a nearby point does not count. Sizes are compared
    // first because Eigen requires equal sizes for ==, and lastY starts empty.
    bool here = lastT == t && lastY.size() == y.size() && lastY == y;
    // The flag is a view, so it is copied into a string that stays valid after the callback
    // returns.
    rec.calls.push_back({t, y, std::string(flag), here});
    return 0;
  };
  rec.result = solvers::solve(method, f, t0, t1, testY0(), o);
  return rec;
}

struct SpanCase {
  double t0, t1, refine, maxStep;
};

class DriverProtocol : public ::testing::TestWithParam<std::tuple<const char*, SpanCase>> {};

TEST_P(DriverProtocol, ReportsEveryPointWithFEvaluatedThere) {
  const auto& [method, c] = GetParam();
  Recording rec = record(method, c.t0, c.t1, c.refine, c.maxStep);
  const auto& calls = rec.calls;
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls.front().flag, "init");
  EXPECT_EQ(calls.front().t, c.t0);
  EXPECT_EQ(calls.back().flag, "done");
  const int dir = c.t1 > c.t0 ? 1 : -1;
  // The bound leaves out the closing "done" call, which is held neither to the rule about f nor to
  // the strict ordering in time.
  for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
    EXPECT_TRUE(calls[i].fLastHere) << "call " << i << " at t = " << calls[i].t;
    if (i > 0) {
      EXPECT_EQ(calls[i].flag, "");
      // Multiplying by dir turns a backward span into an increasing one, so a single strict
      // comparison also rules out repeated points in both directions.
      EXPECT_GT(dir * (calls[i].t - calls[i - 1].t), 0) << "call " << i;
    }
  }
  const Call& last = calls[calls.size() - 2];
  EXPECT_EQ(last.t, c.t1);  // the end is hit exactly
  EXPECT_TRUE(rec.result.completed);
  // The count includes the "init" point but not the "done" call. With Refine 4 and 5 steps there
  // are 21 points and 22 calls.
  EXPECT_EQ(rec.result.count, static_cast<long>(calls.size()) - 1);
  EXPECT_EQ(rec.result.tLast, c.t1);
  EXPECT_EQ(rec.result.yLast, last.y);
  // Refine - 1 points inside each step: the count is 1 + Refine * steps.
  EXPECT_EQ(rec.result.count, 1 + static_cast<long>(c.refine) * rec.result.stats.steps);
  // And the solution is right.
  const double t = c.t1;
  // Only the rotation is compared, as it depends on t - t0 alone and so has the same form for
  // every span. The third component would need a different formula for each t0.
  const double exact[3] = {std::cos(t - c.t0), -std::sin(t - c.t0), 0};
  EXPECT_NEAR(last.y[0], exact[0], 1e-3);
  EXPECT_NEAR(last.y[1], exact[1], 1e-3);
  (void)exact[2];
}

INSTANTIATE_TEST_SUITE_P(
    Spans, DriverProtocol,
    ::testing::Combine(::testing::ValuesIn(kNonstiff),
                       ::testing::Values(SpanCase{0, 10, 4, kInf},     // forward, refined
                                         SpanCase{3, -7, 4, kInf},     // backward
                                         SpanCase{-20, -12, 1, 0.5},   // before 0, MaxStep
                                         SpanCase{5, 5.001, 3, 100}))  // far shorter than MaxStep
);

TEST(Driver, MaxStepBoundsEveryStep) {
  for (const char* method : kNonstiff) {
    // With Refine 1 only step ends are reported, so the difference of neighbouring calls is a step
    // length.
    Recording rec = record(method, 0, 10, 1, 0.3);
    for (std::size_t i = 2; i + 1 < rec.calls.size(); ++i) {
      EXPECT_LE(rec.calls[i].t - rec.calls[i - 1].t, 0.3 * (1 + 1e-12)) << method << " " << i;
    }
    // 10 / 0.3 is 33.3, so no method can cover the span in fewer than 34 steps.
    EXPECT_GE(rec.result.stats.steps, 34) << method;
  }
}

TEST(Driver, SamplesComeFromTheInterpolantWithoutEvaluations) {
  std::vector<double> ts, errs;
  Options o;
  o.RelTol = 1e-8;
  o.AbsTol = 1e-10;
  // The requests run from 0 down to -10, past the end at -8.2. Those up to i = 16, at -8, are
  // delivered and the last four are not, hence 17 samples.
  for (int i = 0; i <= 20; ++i) o.sampleTimes.push_back(-0.5 * i);
  o.sampleFcn = [&](double t, const Vector& y) {
    ts.push_back(t);
    errs.push_back(std::abs(y[0] - std::cos(t)));
  };
  auto r = solvers::solve("ode45", testRhs, 0, -8.2, testY0(), o);
  ASSERT_EQ(ts.size(), 17u);  // 0 to -8 inclusive
  // Multiples of 0.5 are exact in binary, so each sample must arrive in order with exactly the
  // time requested.
  for (std::size_t i = 0; i < ts.size(); ++i) EXPECT_EQ(ts[i], -0.5 * static_cast<double>(i));
  for (double e : errs) EXPECT_LT(e, 1e-6);
  // Samples are not counted as reported points.
  EXPECT_EQ(r.count, 1 + r.stats.steps);
}

// ---- failures ----

TEST(Driver, NonFiniteDerivativesStopWithAWarning) {
  // f turns NaN after t = 1, or is NaN from the start.
  for (double from : {1.0, -1.0}) {
    for (const char* method : kNonstiff) {
      // The warning record outlasts a solve, so without clearing it an earlier method's warning
      // could satisfy the checks below.
      solvers::clearLastWarning();
      Rhs f = [from](double t, const Vector& y, Vector& dy) {
        testRhs(t, y, dy);
        if (t > from) dy[1] = std::numeric_limits<double>::quiet_NaN();
      };
      std::vector<double> reported;
      Options o;
      o.outputFcn = [&](double t, const Vector& y, std::string_view flag) {
        if (flag.empty()) {
          reported.push_back(t);
          EXPECT_TRUE(y.allFinite()) << method;
        }
        return 0;
      };
      auto r = solvers::solve(method, f, 0, 5, testY0(), o);
      EXPECT_FALSE(r.completed) << method;
      // With from = 1 the last good time must lie in [0.9, 1]. With from = -1 f is NaN at once,
      // both bounds become 0 and the integration may not leave the start.
      EXPECT_LE(r.tLast, std::max(from, 0.0)) << method;
      EXPECT_GE(r.tLast, std::max(from - 0.1, 0.0)) << method;
      // The extra one is the initial point, which comes with the "init" flag and is not in
      // reported.
      EXPECT_EQ(r.count, static_cast<long>(reported.size()) + 1) << method;
      EXPECT_FALSE(r.message.empty()) << method;
      EXPECT_FALSE(solvers::lastWarning().identifier.empty()) << method;
      EXPECT_EQ(solvers::lastWarning().message, r.message) << method;
      EXPECT_NE(r.message.find("time"), std::string::npos) << r.message;
      // Bounds the work spent on shrinking the step before giving up.
      EXPECT_LT(r.stats.nfev, 10000) << method;
    }
  }
}

// The solution is 1 / (1 - t), so the steps needed shrink toward t = 1 and the span to 2 cannot be
// completed.
TEST(Driver, SingularSolutionStopsBelowTheSmallestStep) {
  // y' = y^2 from 1 blows up at t = 1.
  Rhs f = [](double, const Vector& y, Vector& dy) { dy[0] = y[0] * y[0]; };
  for (const char* method : kNonstiff) {
    solvers::clearLastWarning();
    auto r = solvers::solve(method, f, 0, 2, Vector::Ones(1), Options{});
    EXPECT_FALSE(r.completed) << method;
    EXPECT_NEAR(r.tLast, 1.0, 1e-2) << method;
    EXPECT_EQ(solvers::lastWarning().identifier, "solvers:integrate:StepTooSmall") << method;
  }
}

TEST(Driver, OutputFunctionCanStopTheIntegration) {
  Options o;
  int calls = 0;
  o.outputFcn = [&](double, const Vector&, std::string_view flag) {
    if (flag.empty()) ++calls;
    // A nonzero return asks the driver to stop, here at the third point after the start.
    return calls == 3 ? 1 : 0;
  };
  auto r = solvers::solve("ode45", testRhs, 0, 100, testY0(), o);
  EXPECT_FALSE(r.completed);
  // The initial point and the three reported ones, including the point at which the stop was
  // requested.
  EXPECT_EQ(r.count, 4);
  EXPECT_FALSE(solvers::lastWarning().identifier.empty());
}

}  // namespace
