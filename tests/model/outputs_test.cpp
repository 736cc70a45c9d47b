// The output observables: every rate code checked against the derivatives it belongs to on
// states of the reference trajectory, the state codes, and the handling of the code list
// (unrecognised and repeated codes, an empty list).
#include "model/outputs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "clock_fixture.h"
#include "context/simulation_context.h"
#include "model/layout.h"

using clock_fixture::eval;
using clock_fixture::params;
using clock_fixture::reference;
using clock_fixture::request;
using clock_fixture::resetContext;

namespace {

struct Term {
  double sign;
  int code;
};

struct LinearLoss {
  int param;
  int state;
};

// A derivative as a signed sum of output codes, minus the linear losses that have no code.
struct Composition {
  int state;
  std::vector<Term> codes;
  std::vector<LinearLoss> losses;
};

// Every code from 20 to 67 that is a rate appears here at least once.
const std::vector<Composition> kCompositions = {
    {1, {{1, 20}, {-1, 21}}, {}},
    {2, {{1, 22}, {-1, 23}}, {}},
    {3, {{1, 24}, {-1, 25}}, {}},
    {4, {{1, 28}, {1, 55}, {-1, 29}, {-1, 34}}, {{26, 4}}},
    {5, {{1, 31}, {1, 59}, {-1, 32}, {-1, 34}}, {{32, 5}}},
    {6, {{1, 29}, {-1, 30}}, {}},
    {7, {{1, 32}, {-1, 33}}, {}},
    {8, {{-1, 35}, {1, 34}, {-1, 37}}, {{45, 8}}},
    {9, {{-1, 38}, {1, 37}, {-1, 46}}, {{52, 9}}},
    {10, {{1, 35}, {-1, 36}}, {}},
    {11, {{1, 38}, {-1, 39}}, {}},
    {12, {{1, 40}, {1, 63}, {-1, 41}, {-1, 43}}, {{66, 12}}},
    {13, {{1, 41}, {-1, 42}}, {}},
    {14, {{-1, 44}, {1, 43}, {-1, 46}}, {{74, 14}}},
    {15, {{1, 44}, {-1, 45}}, {}},
    {16, {{1, 46}, {-1, 47}}, {}},
    {17, {{1, 26}, {-1, 27}}, {}},
    {18, {{1, 48}, {1, 67}, {-1, 50}, {-1, 49}}, {}},
    {19, {{1, 50}, {-1, 51}}, {}},
    {20, {{1, 53}, {-1, 54}}, {}},
    {21, {{1, 57}, {-1, 58}}, {}},
    {22, {{1, 61}, {-1, 62}}, {}},
    {23, {{1, 65}, {-1, 66}}, {}},
};

std::vector<double> allCodes() {
  std::vector<double> codes;
  for (int c = 1; c <= model::kNumCodes; ++c) codes.push_back(c);
  return codes;
}

TEST(Outputs, RatesMakeUpTheDerivatives) {
  const double eps = std::numeric_limits<double>::epsilon();
  for (int row : {0, 64, 175, 333, 1111, 2400}) {
    const auto& ref = reference()[static_cast<std::size_t>(row)];
    resetContext(params(), clock_fixture::lightAt(ref.t));
    request(allCodes());
    const Eigen::VectorXd dydt = eval(ref.y, ref.t);
    const std::vector<double>& out = context::ctx().OUTPUT;
    const auto code = [&](int c) { return out[static_cast<std::size_t>(c - 1)]; };
    for (const Composition& comp : kCompositions) {
      double sum = 0;
      double scale = 0;
      for (const Term& term : comp.codes) {
        sum += term.sign * code(term.code);
        scale += std::abs(code(term.code));
      }
      for (const LinearLoss& loss : comp.losses) {
        const double v = params()[static_cast<std::size_t>(loss.param - 1)] * ref.y(loss.state - 1);
        sum -= v;
        scale += v;
      }
      EXPECT_NEAR(dydt(comp.state - 1), sum, 16 * eps * scale)
          << "dydt(" << comp.state << ") at row " << row;
    }
  }
}

TEST(Outputs, StateCodesGiveTheStatesInOrder) {
  resetContext(params(), 0.0);
  std::vector<double> codes(model::kStateCodes.begin(), model::kStateCodes.end());
  request(codes);
  const Eigen::VectorXd& y = reference()[1700].y;
  eval(y);
  const std::vector<double>& out = context::ctx().OUTPUT;
  ASSERT_EQ(out.size(), 23u);
  for (int k = 0; k < 23; ++k) EXPECT_EQ(out[static_cast<std::size_t>(k)], y(k));
}

// Codes outside 1 to 67, and numbers that are not whole, leave their entry as it was; the
// recognised codes around them are computed, a repeated code twice alike.
TEST(Outputs, UnrecognisedCodesKeepTheirEntry) {
  resetContext(params(), 1.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  context::ctx().OPREQUIRED = {0, 5, 68, -1, 20.5, nan, 1e300, 20, 5, 20};
  context::ctx().OUTPUT = {-3, 0, 7, 8, 9, 10, 11, 0, 0, 0};
  const Eigen::VectorXd& y = reference()[50].y;
  eval(y);
  const std::vector<double>& out = context::ctx().OUTPUT;
  EXPECT_EQ(out, (std::vector<double>{-3, y(4), 7, 8, 9, 10, 11, out[7], y(4), out[7]}));
  EXPECT_GT(out[7], 0);
}

TEST(Outputs, EmptyListComputesNothing) {
  resetContext(params(), 1.0);
  request({});
  eval(reference()[50].y);
  EXPECT_TRUE(context::ctx().OUTPUT.empty());
}

TEST(Outputs, ShortOutputRowIsGrown) {
  resetContext(params(), 1.0);
  context::ctx().OPREQUIRED = {3, 2};
  const Eigen::VectorXd& y = reference()[50].y;
  eval(y);
  EXPECT_EQ(context::ctx().OUTPUT, (std::vector<double>{y(2), y(1)}));
}

// Net association of 4 and 5 into 8 with the association and dissociation in balance.
TEST(Outputs, BalancedAssociationIsZero) {
  std::vector<double> P = params();
  P[23] = 2.0;  // P(24)
  P[24] = 3.0;  // P(25)
  resetContext(P, 0.0);
  request({34});
  Eigen::VectorXd y = reference()[50].y;
  y(3) = 2.0;  // y(4)
  y(4) = 1.0;  // y(5)
  y(7) = 3.0;  // y(8): P(24) * y(8) = 6 = P(25) * y(4) * y(5)
  eval(y);
  EXPECT_EQ(context::ctx().OUTPUT[0], 0.0);
}

// The outputs the recorder computes later (derivatives, then refreshOutputs) are those of an
// evaluation that computes them at once and those of each code's own formula, bit for bit, for
// lists that do and do not read the Hill fractions, and when the list changes between
// evaluations on one thread, also to one of the same length that differs in one code only.
TEST(Outputs, DeferredOutputsEqualThoseComputedAtOnce) {
  const std::vector<std::vector<double>> lists = {
      allCodes(),
      {1, 2, 3, 14, 19, 52, 64},
      {20, 22, 24, 26},
      {20, 22, 24, 25},
      {21, 22, 24, 25},
      {0, 14, 20.5, 26},
      {},
  };
  for (int row : {0, 175, 1111}) {
    const auto& ref = reference()[static_cast<std::size_t>(row)];
    const double light = clock_fixture::lightAt(ref.t) + 0.5;
    const model::OneBased y(ref.y.data());
    const model::OneBased P(params().data());
    model::ThresholdPowers K;
    const model::Evaluation e{y, P, model::regulation(y, P, light, K)};
    for (const auto& codes : lists) {
      resetContext(params(), light);
      request(codes);
      Eigen::VectorXd now, later;
      model::equations(ref.t, ref.y, now);
      const std::vector<double> atOnce = context::ctx().OUTPUT;
      request(codes);
      model::derivatives(ref.t, ref.y, later);
      model::derivatives(ref.t, 2 * ref.y, later);  // only the latest evaluation counts
      model::derivatives(ref.t, ref.y, later);
      model::refreshOutputs();
      const std::vector<double>& out = context::ctx().OUTPUT;
      EXPECT_EQ(out, atOnce) << "row " << row << ", " << codes.size() << " codes";
      EXPECT_EQ(later, now);
      for (std::size_t i = 0; i < codes.size(); ++i) {
        const int code = model::recognisedCode(codes[i]);
        EXPECT_EQ(out[i], code ? model::observable(code, e) : 0.0)
            << "code " << codes[i] << " at row " << row;
      }
    }
  }
}

}  // namespace
