// The Butcher tables of the explicit pairs: rows that sum to the nodes, the last stage at the
// advancing result (first same as last), the order conditions of the advancing and the embedded
// weights (the embedded ones one order lower and no higher, so that the difference estimates the
// error), and the weights of the dense output: the order conditions at every point of the step
// and the advancing weights at its end.
#include "solvers/rk_tableaus.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

namespace {

// An elementary weight of a rooted tree: the vector u of the condition b . u = 1 / gamma, with
// the tree's order; for a continuous extension b(theta) . u = theta^order / gamma.
template <int S>
struct Condition {
  std::array<double, S> u;
  int order;
  double gamma;
};

template <class T>
std::vector<Condition<T::kStages>> conditions(int upToOrder) {
  constexpr int S = T::kStages;
  using V = std::array<double, S>;
  auto A = [](const V& v) {
    V r{};
    for (int i = 0; i < S; ++i) {
      for (int j = 0; j < S; ++j) r[i] += T::a[i][j] * v[j];
    }
    return r;
  };
  auto mul = [](const V& x, const V& y) {
    V r{};
    for (int i = 0; i < S; ++i) r[i] = x[i] * y[i];
    return r;
  };
  V one{}, c{};
  for (int i = 0; i < S; ++i) {
    one[i] = 1;
    c[i] = T::c[i];
  }
  const V c2 = mul(c, c), c3 = mul(c2, c), ac = A(c), ac2 = A(c2), aac = A(ac);
  std::vector<Condition<S>> all = {
      {one, 1, 1},
      {c, 2, 2},
      {c2, 3, 3},
      {ac, 3, 6},
      {c3, 4, 4},
      {mul(c, ac), 4, 8},
      {ac2, 4, 12},
      {aac, 4, 24},
      {mul(c3, c), 5, 5},
      {mul(c2, ac), 5, 10},
      {mul(c, ac2), 5, 15},
      {mul(c, aac), 5, 30},
      {mul(ac, ac), 5, 20},
      {A(c3), 5, 20},
      {A(mul(c, ac)), 5, 40},
      {A(ac2), 5, 60},
      {A(aac), 5, 120},
  };
  std::vector<Condition<S>> out;
  for (const auto& k : all) {
    if (k.order <= upToOrder) out.push_back(k);
  }
  return out;
}

template <int S>
double dot(const std::array<double, S>& x, const std::array<double, S>& y) {
  double s = 0;
  for (int i = 0; i < S; ++i) s += x[i] * y[i];
  return s;
}

template <class T>
void expectRowsSumToTheNodes() {
  for (int i = 0; i < T::kStages; ++i) {
    double s = 0;
    for (int j = 0; j < T::kStages; ++j) {
      s += T::a[i][j];
      if (j >= i) {
        EXPECT_EQ(T::a[i][j], 0) << "explicit: a[" << i << "][" << j << "]";
      }
    }
    EXPECT_NEAR(s, T::c[i], 1e-15) << "row " << i;
  }
}

template <class T>
void expectFirstSameAsLast() {
  constexpr int last = T::kStages - 1;
  EXPECT_EQ(T::c[last], 1);
  for (int j = 0; j < T::kStages; ++j) EXPECT_EQ(T::a[last][j], T::b[j]) << "column " << j;
}

// The advancing weights b meet every condition up to the order p; the embedded weights b - e
// meet those up to p - 1 and miss one of order p, so that e estimates the error of order p - 1.
template <class T>
void expectOrderConditions(int p) {
  constexpr int S = T::kStages;
  std::array<double, S> b{}, bHat{};
  for (int i = 0; i < S; ++i) {
    b[i] = T::b[i];
    bHat[i] = T::b[i] - T::e[i];
  }
  double worstMissAtP = 0;
  for (const auto& k : conditions<T>(p)) {
    EXPECT_NEAR(dot<S>(b, k.u), 1 / k.gamma, 1e-14) << "order " << k.order << ", 1/" << k.gamma;
    const double miss = std::abs(dot<S>(bHat, k.u) - 1 / k.gamma);
    if (k.order < p) {
      EXPECT_LT(miss, 1e-14) << "embedded, order " << k.order << ", 1/" << k.gamma;
    } else {
      worstMissAtP = std::max(worstMissAtP, miss);
    }
  }
  EXPECT_GT(worstMissAtP, 1e-6) << "the embedded weights are of order p too";
}

// Weights of the dense output at theta in [0, 1] of the step.
std::array<double, 7> dormandPrinceDense(double th) {
  using T = solvers::DormandPrince54;
  // Hairer's form y0 + th (ydiff + (1-th) (bspl + th (r4 + (1-th) h sum d k))) with
  // ydiff = h sum b k, bspl = h k1 - ydiff, r4 = ydiff - h k7 - bspl, written per stage.
  std::array<double, 7> w{};
  for (int j = 0; j < 7; ++j) {
    const double first = j == 0, last = j == 6;
    w[j] = th * T::b[j] + th * (1 - th) * (first - T::b[j]) +
           th * th * (1 - th) * (2 * T::b[j] - last - first) +
           th * th * (1 - th) * (1 - th) * T::d[j];
  }
  return w;
}

std::array<double, 4> bogackiShampineDense(double th) {
  using T = solvers::BogackiShampine32;
  // Cubic Hermite from y0, y1 = y0 + h sum b k, k1 = f(y0) and k4 = f(y1).
  const double h01 = th * th * (3 - 2 * th), h10 = th * (1 - th) * (1 - th);
  const double h11 = -th * th * (1 - th);
  std::array<double, 4> w{};
  for (int j = 0; j < 4; ++j) w[j] = h01 * T::b[j] + (j == 0 ? h10 : 0) + (j == 3 ? h11 : 0);
  return w;
}

template <class T, class Dense>
void expectDenseOutputWeights(int order, Dense dense) {
  constexpr int S = T::kStages;
  for (int i = 0; i <= 10; ++i) {
    const double th = i / 10.0;
    const auto w = dense(th);
    for (const auto& k : conditions<T>(order)) {
      EXPECT_NEAR(dot<S>(w, k.u), std::pow(th, k.order) / k.gamma, 1e-14)
          << "theta " << th << ", order " << k.order << ", 1/" << k.gamma;
    }
  }
  const auto end = dense(1.0), start = dense(0.0);
  for (int j = 0; j < S; ++j) {
    EXPECT_NEAR(end[j], T::b[j], 1e-15) << "the step's end, stage " << j;
    EXPECT_EQ(start[j], 0) << "the step's start, stage " << j;
  }
}

TEST(RkTableau, RowsSumToTheNodes) {
  expectRowsSumToTheNodes<solvers::DormandPrince54>();
  expectRowsSumToTheNodes<solvers::BogackiShampine32>();
}

TEST(RkTableau, LastStageIsTheAdvancingResult) {
  expectFirstSameAsLast<solvers::DormandPrince54>();
  expectFirstSameAsLast<solvers::BogackiShampine32>();
}

TEST(RkTableau, WeightsMeetTheOrderConditions) {
  expectOrderConditions<solvers::DormandPrince54>(5);
  expectOrderConditions<solvers::BogackiShampine32>(3);
  EXPECT_EQ(solvers::DormandPrince54::kErrorOrder, 4);
  EXPECT_EQ(solvers::BogackiShampine32::kErrorOrder, 2);
}

TEST(RkTableau, DenseOutputWeightsMeetTheOrderConditionsAndTheStepsEnd) {
  expectDenseOutputWeights<solvers::DormandPrince54>(4, dormandPrinceDense);
  expectDenseOutputWeights<solvers::BogackiShampine32>(3, bogackiShampineDense);
}

}  // namespace
