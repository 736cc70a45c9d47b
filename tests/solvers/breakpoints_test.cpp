// Breakpoints, for every method of the table: no step crosses one, the step that ends on one
// sees f from the side it comes from, the integration goes on from f evaluated anew past it,
// and the output protocol stays as it is (the point on a breakpoint reported once, with f
// evaluated at exactly its time; refined points inside the steps).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "solvers/integrate.h"
#include "solvers/methods.h"
#include "solvers/solver_error.h"

namespace {

using solvers::Options;
using solvers::Rhs;
using solvers::Vector;

std::vector<std::string> allMethods() {
  std::vector<std::string> v;
  for (const auto& m : solvers::kMethods) v.emplace_back(m.keyword);
  return v;
}

// A value per piece of the time axis, in force from each breakpoint on (as a schedule's lookup
// gives it): values[i] on [cuts[i-1], cuts[i]).
struct Pieces {
  std::vector<double> cuts;
  std::vector<double> values;
  double at(double t) const {
    std::size_t i = 0;
    while (i < cuts.size() && t >= cuts[i]) ++i;
    return values[i];
  }
};

// y' = c(t), piecewise constant: every method integrates each piece exactly, so any evaluation
// on the wrong side of a jump shows as an error far above rounding.
double exactOfConstantPieces(const Pieces& c, double t0, double y0, double t) {
  // Integrate c from t0 to t exactly, piece by piece, in either direction.
  std::vector<double> marks = {t0};
  for (double b : c.cuts) {
    if ((b - t0) * (b - t) < 0) marks.push_back(b);
  }
  if (t < t0) std::sort(marks.begin() + 1, marks.end(), std::greater<>());
  marks.push_back(t);
  double y = y0;
  for (std::size_t i = 0; i + 1 < marks.size(); ++i) {
    const double mid = 0.5 * (marks[i] + marks[i + 1]);
    y += c.at(mid) * (marks[i + 1] - marks[i]);
  }
  return y;
}

// One evaluation of f or one report, in the order they happened.
struct Event {
  bool report;
  double t;
};

struct Recorded {
  std::vector<Event> events;
  std::vector<double> reportTimes;  // the "init" point and every point after it
  std::vector<double> reportErrors;
  std::vector<bool> fLastHere;
  solvers::Result result;
};

// Integrates y' = c(t) (two states: y1' = c, y2' = -y2 + c, a stiff-free pair the implicit
// methods still have to solve) with the breakpoints, recording what happens.
Recorded runPieces(const std::string& method, const Pieces& c, double t0, double t1,
                   std::vector<double> breakpoints, double refine = 1, double maxStep = 0.4) {
  Recorded run;
  double lastT = std::numeric_limits<double>::quiet_NaN();
  Vector lastY;
  Rhs f = [&](double t, const Vector& y, Vector& dy) {
    dy[0] = c.at(t);
    dy[1] = -y[1] + c.at(t);
    lastT = t;
    lastY = y;
    run.events.push_back({false, t});
  };
  Options o;
  o.RelTol = 1e-6;
  o.AbsTol = 1e-9;
  o.MaxStep = maxStep;
  o.Refine = refine;
  o.Breakpoints = std::move(breakpoints);
  o.outputFcn = [&](double t, const Vector& y, std::string_view flag) {
    if (flag == "done") return 0;
    run.events.push_back({true, t});
    run.reportTimes.push_back(t);
    run.reportErrors.push_back(std::abs(y[0] - exactOfConstantPieces(c, t0, 0, t)));
    run.fLastHere.push_back(lastT == t && lastY == y);
    return 0;
  };
  Vector y0(2);
  y0 << 0, 0;
  run.result = solvers::solve(method, f, t0, t1, y0, o);
  return run;
}

class Breakpoints : public ::testing::TestWithParam<std::string> {};

// Before the report on a breakpoint every evaluation lies on the side the integration comes
// from, except the report's own at exactly its time; after it, every evaluation lies past it
// (going backward, the first is f anew at the double below it). Checked
// forward and backward, at Refine 1 and 4, with the protocol and the exact pieces.
TEST_P(Breakpoints, NoStepCrossesOneAndEachSideSeesItsOwnPiece) {
  const Pieces c{{1.0, 2.5}, {1.0, -2.0, 3.0}};
  struct Span {
    double t0, t1, refine;
  };
  for (const Span s : {Span{0, 4, 1}, Span{0, 4, 4}, Span{4, 0, 1}, Span{4, 0, 4}}) {
    SCOPED_TRACE(GetParam() + " [" + std::to_string(s.t0) + ", " + std::to_string(s.t1) +
                 "] refine " + std::to_string(s.refine));
    const Recorded run = runPieces(GetParam(), c, s.t0, s.t1, c.cuts, s.refine);
    ASSERT_TRUE(run.result.completed) << run.result.message;
    const int dir = s.t1 > s.t0 ? 1 : -1;
    for (double b : c.cuts) {
      std::size_t at = 0;  // the report on b
      int reports = 0;
      for (std::size_t i = 0; i < run.events.size(); ++i) {
        if (run.events[i].report && run.events[i].t == b) {
          at = i;
          ++reports;
        }
      }
      ASSERT_EQ(reports, 1) << "b = " << b;
      ASSERT_GT(at, 0u);
      EXPECT_FALSE(run.events[at - 1].report);
      EXPECT_EQ(run.events[at - 1].t, b) << "f at exactly b before its report";
      for (std::size_t i = 0; i + 1 < at; ++i) {
        EXPECT_LT(dir * (run.events[i].t - b), 0) << "event " << i << " at " << run.events[i].t;
      }
      // Going forward the report's own evaluation at b starts the next piece; going backward f
      // is evaluated anew just below b.
      const double restartAt = dir > 0 ? b : std::nextafter(b, -1e300);
      ASSERT_LT(at + 1, run.events.size());
      if (dir < 0) {
        EXPECT_EQ(run.events[at + 1].t, restartAt) << "f anew past b";
      }
      for (std::size_t i = at + 1; i < run.events.size(); ++i) {
        EXPECT_GE(dir * (run.events[i].t - restartAt), 0) << "event " << i;
      }
    }
    // The protocol: f evaluated at every reported point, times strictly in order, the count.
    for (std::size_t i = 0; i < run.reportTimes.size(); ++i) {
      EXPECT_TRUE(run.fLastHere[i]) << "report " << i << " at " << run.reportTimes[i];
      if (i > 0) {
        EXPECT_GT(dir * (run.reportTimes[i] - run.reportTimes[i - 1]), 0) << i;
      }
    }
    EXPECT_EQ(run.result.count, static_cast<long>(run.reportTimes.size()));
    EXPECT_EQ(run.result.count, 1 + static_cast<long>(s.refine) * run.result.stats.steps);
    // Each piece integrated exactly, at the step ends and at the refined points.
    for (std::size_t i = 0; i < run.reportTimes.size(); ++i) {
      EXPECT_LT(run.reportErrors[i], 1e-12) << "at t = " << run.reportTimes[i];
    }
  }
}

// y' = -y + a + b t on each piece, a and b jumping at the breakpoints, against the exact
// solution of each piece from where the one before ended. With the steps landing on the jumps
// the error stays that of a smooth problem (the same forcing without its jumps): at most twice
// it plus one tolerance. Crossing a jump, or seeing the new piece at the end of the step before
// it, costs far more.
double worstErrorOfPieces(const std::string& method, bool jumps) {
  const std::vector<double> cuts = {0.7, 1.9, 3.2};
  const double aJ[] = {1.0, -3.0, 2.0, 0.5}, bJ[] = {0.5, 2.0, -1.0, 0.0};
  const double aS[] = {1.0, 1.0, 1.0, 1.0}, bS[] = {0.5, 0.5, 0.5, 0.5};
  const double* a = jumps ? aJ : aS;
  const double* b = jumps ? bJ : bS;
  const auto piece = [&](double t) {
    std::size_t i = 0;
    while (i < cuts.size() && t >= cuts[i]) ++i;
    return i;
  };
  // y(t) = a + b (t - 1) + (y(s) - a - b (s - 1)) e^{-(t - s)} on a piece entered at s.
  const auto exact = [&](double t) {
    double s = 0, y = 1;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
      const double e = i < cuts.size() ? std::min(cuts[i], t) : t;
      y = a[i] + b[i] * (e - 1) + (y - a[i] - b[i] * (s - 1)) * std::exp(-(e - s));
      s = e;
      if (e == t) break;
    }
    return y;
  };
  Rhs f = [&](double t, const Vector& y, Vector& dy) {
    const std::size_t i = piece(t);
    dy[0] = -y[0] + a[i] + b[i] * t;
  };
  Options o;
  o.RelTol = 1e-8;
  o.AbsTol = 1e-10;
  o.Breakpoints = cuts;
  double worst = 0;
  o.outputFcn = [&](double t, const Vector& y, std::string_view flag) {
    if (flag != "done") worst = std::max(worst, std::abs(y[0] - exact(t)) / o.RelTol);
    return 0;
  };
  Vector y0(1);
  y0 << 1;
  const auto r = solvers::solve(method, f, 0, 4, y0, o);
  EXPECT_TRUE(r.completed) << r.message;
  return worst;
}

TEST_P(Breakpoints, PiecewiseLinearForcingGivesTheSolutionOfEachPiece) {
  const double smooth = worstErrorOfPieces(GetParam(), false);
  const double pieces = worstErrorOfPieces(GetParam(), true);
  EXPECT_LE(pieces, 2 * smooth + 1) << "in units of RelTol; smooth " << smooth;
}

// Breakpoints on the span's ends, outside it, and two closer than the smallest step.
TEST_P(Breakpoints, AtTheEndsOutsideAndCloserThanTheSmallestStep) {
  const std::string m = GetParam();
  {
    // On the end: the last step sees the old piece, the end is reported with f at exactly it.
    const Pieces c{{2.0}, {1.0, 100.0}};
    const Recorded run = runPieces(m, c, 0, 2, {2.0});
    ASSERT_TRUE(run.result.completed);
    EXPECT_EQ(run.reportTimes.back(), 2.0);
    EXPECT_TRUE(run.fLastHere.back());
    EXPECT_LT(run.reportErrors.back(), 1e-12);
    for (std::size_t i = 0; i + 2 < run.events.size(); ++i) EXPECT_LT(run.events[i].t, 2.0);
  }
  {
    // On the start, going backward: the first piece takes f from below the start.
    const Pieces c{{2.0}, {1.0, 100.0}};
    const Recorded run = runPieces(m, c, 2, 0, {2.0});
    ASSERT_TRUE(run.result.completed);
    EXPECT_LT(run.reportErrors.back(), 1e-12);
    EXPECT_EQ(run.events[0].t, 2.0);  // f for "init", at exactly the start
    for (std::size_t i = 2; i < run.events.size(); ++i) EXPECT_LT(run.events[i].t, 2.0);
  }
  {
    // On the start, going forward, and outside the span: the same run as without them.
    const Pieces c{{1.0}, {1.0, 2.0}};
    const Recorded plain = runPieces(m, c, 1, 3, {});
    const Recorded ends = runPieces(m, c, 1, 3, {-5.0, 1.0, 7.0});
    EXPECT_EQ(ends.result.stats.nfev, plain.result.stats.nfev);
    EXPECT_EQ(ends.result.yLast, plain.result.yLast);
    EXPECT_EQ(ends.reportTimes, plain.reportTimes);
  }
  {
    // Two breakpoints a few doubles apart: one stop (the first on the way), f anew from the
    // piece past both.
    const double b1 = 1.0, b2 = std::nextafter(std::nextafter(1.0, 2.0), 2.0);
    const Pieces c{{b1, b2}, {1.0, 50.0, -2.0}};
    for (const auto& [t0, t1] : {std::pair{0.0, 3.0}, std::pair{3.0, 0.0}}) {
      const Recorded run = runPieces(m, c, t0, t1, {b1, b2}, 4);
      ASSERT_TRUE(run.result.completed) << run.result.message;
      const double tol = 1e-12 + 50 * (b2 - b1);
      EXPECT_LT(run.reportErrors.back(), tol) << t0 << " to " << t1;
      const auto on = [&](double b) {
        return std::count(run.reportTimes.begin(), run.reportTimes.end(), b);
      };
      EXPECT_EQ(on(t0 < t1 ? b1 : b2), 1);
      EXPECT_EQ(on(t0 < t1 ? b2 : b1), 0);
    }
  }
}

// A one-step method goes on past a breakpoint with the step it had before the step that was cut
// short to land there: y' = c(t) has no error to shrink the steps, so they are MaxStep long
// on both sides.
TEST(BreakpointStepSize, OneStepMethodsKeepTheirStepSize) {
  const Pieces c{{1.05, 2.5}, {1.0, -2.0, 3.0}};
  for (const auto& m : solvers::kMethods) {
    if (m.kind != solvers::Kind::kOneStep) continue;
    Options o;
    o.RelTol = 1e-6;
    o.AbsTol = 1e-9;
    o.MaxStep = 0.4;
    o.Breakpoints = c.cuts;
    std::vector<double> ends;
    o.outputFcn = [&](double t, const Vector&, std::string_view flag) {
      if (flag != "done") ends.push_back(t);
      return 0;
    };
    Vector y0(1);
    y0 << 0;
    solvers::solve(
        m.keyword, [&](double t, const Vector&, Vector& dy) { dy[0] = c.at(t); }, 0, 4, y0, o);
    for (double b : c.cuts) {
      const auto at = std::find(ends.begin(), ends.end(), b);
      ASSERT_NE(at, ends.end()) << m.keyword;
      ASSERT_LT(at + 1, ends.end());
      EXPECT_DOUBLE_EQ(*(at + 1) - b, 0.4) << m.keyword << " after " << b;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, Breakpoints, ::testing::ValuesIn(allMethods()),
                         [](const auto& info) { return info.param; });

TEST(BreakpointOption, UnsortedOrNotFiniteIsRefused) {
  const Pieces c{{1.0}, {1.0, 2.0}};
  for (const auto& bad : {std::vector<double>{2.0, 1.0},
                          std::vector<double>{1.0, std::numeric_limits<double>::quiet_NaN()}}) {
    try {
      runPieces("ode45", c, 0, 3, bad);
      FAIL() << "accepted";
    } catch (const solvers::SolverError& e) {
      EXPECT_NE(std::string(e.what()).find("Breakpoints"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("position 2"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
