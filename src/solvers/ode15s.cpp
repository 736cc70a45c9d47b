// ode15s: variable-order (1 to 5) numerical differentiation formulas on a backward-difference
// array, quasi-constant step size, simplified Newton. The Jacobian is kept across steps and
// formed again only when the Newton iteration fails with an old one; the iteration matrix is
// factored again when the step size or the order changes. The step grows and the order changes
// only after k + 1 steps of equal size at order k, which keeps the difference array consistent
// and the factorisations few; a step shrinks as soon as its error estimate nears the tolerance.
// Repeated failures of one step (a switch in f) lower the order. Dense output is the
// interpolating polynomial of the array.
#include <Eigen/LU>
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "solvers/implicit_stage.h"
#include "solvers/initial_step.h"
#include "solvers/methods.h"
#include "solvers/step_control.h"

namespace solvers {

namespace {

constexpr int kMaxOrder = 5;
// Columns of the difference array: orders 0 to kMaxOrder + 2 (the two above the current order
// give the error estimate of the next order up).
constexpr int kColumns = kMaxOrder + 3;

// Coefficients of the formulas by order k (index 0 unused): kappa_k of the NDFs (k = 5 is
// BDF5), gamma_k = sum 1/j, alpha_k = (1 - kappa_k) gamma_k, and the error constants
// kappa_k gamma_k + 1 / (k + 1).
struct Formulas {
  std::array<double, kMaxOrder + 2> gamma{}, alpha{}, errConst{};
  constexpr Formulas() {
    constexpr double kappa[kMaxOrder + 2] = {0, -0.1850, -1.0 / 9, -0.0823, -0.0415, 0, 0};
    double g = 0;
    for (int k = 1; k <= kMaxOrder + 1; ++k) {
      g += 1.0 / k;
      gamma[k] = g;
      alpha[k] = (1 - kappa[k]) * g;
      errConst[k] = kappa[k] * g + 1.0 / (k + 1);
    }
  }
};
constexpr Formulas kF;

// Step factors on an accepted step aim a little below the tolerance; the order below and above
// must promise more to be chosen, which keeps the order from flickering.
constexpr double kBiasSame = 1.2;
constexpr double kBiasDown = 1.3;
constexpr double kBiasUp = 1.4;
// A smaller gain is not worth a new factorisation.
constexpr double kMinGain = 1.2;
// Largest growth of a step chosen after k + 1 equal steps: above the one-step methods'
// kMaxGrowth, since the step changes that seldom and each change costs a factorisation.
constexpr double kNdfMaxGrowth = 10;
// Largest factor on the first retry of a step and on later ones: a retry must gain something.
constexpr double kFirstRetry = 0.9;
constexpr double kLaterRetry = 0.5;

class Ode15s final : public Stepper {
 public:
  void start(Problem& p, double t0, const Vector& y0, const Vector& f0,
             const StepLimits& lim) override;
  bool step(const StepLimits& lim) override;
  void interpolate(double t, Vector& out) const override;
  void restart(const Vector& f0, const StepLimits& lim) override;

 private:
  void orderOne(const Vector& f0, const StepLimits& lim);
  void rescale(double ratio);
  double norm(const Eigen::Ref<const Vector>& v) const { return weightedMaxNorm(v, m_errW); }

  Matrix m_D;  ///< backward differences of y at t: column j is nabla^j y
  ImplicitStages m_stages;
  Vector m_yPred, m_a, m_yNew, m_d, m_errW;
  double m_h = 0;  ///< step size (positive) the difference array belongs to
  int m_k = 1;     ///< order
  int m_nEqual = 0;
  int m_nextK = 1;
  double m_nextFactor = 1;
};

void Ode15s::start(Problem& p, double t0, const Vector& y0, const Vector& f0,
                   const StepLimits& lim) {
  const Eigen::Index n = y0.size();
  startAt(p, t0, y0);
  m_D.resize(n, kColumns);
  orderOne(f0, lim);
  for (Vector* v : {&m_yPred, &m_a, &m_yNew, &m_d, &m_errW}) v->resize(n);
  m_stages.start(p, t0, y0, f0);
}

// Order 1 from the current point: the first step from the size of f0, the difference array
// of y and h f0 alone.
void Ode15s::orderOne(const Vector& f0, const StepLimits& lim) {
  const Problem& p = *m_p;
  m_h = initialStep(m_y, f0, m_t, lim.tEnd - m_t, lim.hMax, p.relTol, p.absTol, 1);
  m_k = m_nextK = 1;
  m_nEqual = 0;
  m_nextFactor = 1;
  m_D.setZero();
  m_D.col(0) = m_y;
  m_D.col(1) = (p.dir * m_h) * f0;
}

// After a jump the differences span it: start again at order 1, keeping the Jacobian (it is
// formed again when the iteration fails with it).
void Ode15s::restart(const Vector& f0, const StepLimits& lim) {
  m_tOld = m_t;
  orderOne(f0, lim);
}

// The differences of the interpolating polynomial at spacing h turned into those at spacing
// ratio * h. With A(r)_ij = prod_{m<j} (m - r i) / (m + 1) the values at t - r i h are A(r) D^T;
// A(1) is its own inverse, so the new differences are A(1) A(r) applied to the old.
void Ode15s::rescale(double ratio) {
  const int k = m_k;
  Eigen::Matrix<double, kMaxOrder + 1, kMaxOrder + 1> a1, ar, m;
  for (int i = 0; i <= k; ++i) {
    double p1 = 1, pr = 1;
    a1(i, 0) = ar(i, 0) = 1;
    for (int j = 1; j <= k; ++j) {
      p1 *= ((j - 1) - static_cast<double>(i)) / j;
      pr *= ((j - 1) - ratio * i) / j;
      a1(i, j) = p1;
      ar(i, j) = pr;
    }
  }
  for (int i = 0; i <= k; ++i) {
    for (int j = 0; j <= k; ++j) {
      double s = 0;
      for (int l = 0; l <= k; ++l) s += a1(i, l) * ar(l, j);
      m(i, j) = s;
    }
  }
  // new column i = sum_j m(i, j) old column j; row by row so no temporary is needed
  const Eigen::Index n = m_D.rows();
  std::array<double, kMaxOrder + 1> row{};
  for (Eigen::Index r = 0; r < n; ++r) {
    for (int i = 0; i <= k; ++i) {
      double s = 0;
      for (int j = 0; j <= k; ++j) s += m(i, j) * m_D(r, j);
      row[i] = s;
    }
    for (int i = 0; i <= k; ++i) m_D(r, i) = row[i];
  }
}

bool Ode15s::step(const StepLimits& lim) {
  Problem& p = *m_p;
  const int dir = p.dir;
  // The order and step chosen after the previous step take effect now.
  if (m_nextK != m_k) m_nEqual = 0;
  m_k = m_nextK;
  const double hMin = minStep(m_t);
  double hTarget = std::max(m_h * m_nextFactor, hMin);
  m_nextFactor = 1;
  int failures = 0;
  for (;;) {
    bool toEnd = false;
    hTarget = fitToEnd(hTarget, std::abs(lim.tEnd - m_t), lim.hMax, toEnd);
    if (hTarget != m_h) {
      rescale(hTarget / m_h);
      m_h = hTarget;
      m_nEqual = 0;
    }
    const double tNew = toEnd ? lim.tEnd : m_t + dir * m_h;
    const int k = m_k;

    // Predictor and the constant part of the corrector equation y = a + c f(tNew, y).
    m_yPred = m_D.col(0);
    m_a.setZero();
    for (int j = 1; j <= k; ++j) {
      m_yPred += m_D.col(j);
      m_a += kF.gamma[j] * m_D.col(j);
    }
    m_a = m_yPred - m_a / kF.alpha[k];
    const double c = dir * m_h / kF.alpha[k];
    m_stages.setWeights(m_y);
    m_yNew = m_yPred;
    if (!m_stages.solve(tNew, m_a, c, m_yNew)) {
      ++p.stats.failedSteps;
      ++failures;
      m_nEqual = 0;
      hTarget = m_h;
      if (!shrinkRetry(hTarget, kNewtonShrink, hMin)) return stepTooSmall(hMin);
      continue;
    }

    // Error test on the correction, which is the (k+1)-th difference.
    m_d = m_yNew - m_yPred;
    const double threshold = p.absTol / p.relTol;
    m_errW =
        (p.relTol * m_y.cwiseAbs().cwiseMax(m_yNew.cwiseAbs()).cwiseMax(threshold)).cwiseInverse();
    const double err = kF.errConst[k] * norm(m_d);
    if (!(err <= 1)) {
      ++p.stats.failedSteps;
      ++failures;
      m_nEqual = 0;
      double factor = std::isfinite(err)
                          ? std::max(kMaxShrink, 1 / std::pow(kBiasSame * err, 1.0 / (k + 1)))
                          : 0.25;
      factor = std::min(factor, failures == 1 ? kFirstRetry : kLaterRetry);
      // Many failures in a row hint at a roughness (a switch in f) the high orders cannot follow.
      if (failures >= 3 && m_k > 1) --m_k;
      hTarget = m_h;
      if (!shrinkRetry(hTarget, factor, hMin)) return stepTooSmall(hMin);
      continue;
    }

    // Accepted: update the differences to the new point.
    m_tOld = m_t;
    m_t = tNew;
    m_D.col(k + 2) = m_d - m_D.col(k + 1);
    m_D.col(k + 1) = m_d;
    for (int j = k; j >= 1; --j) m_D.col(j) += m_D.col(j + 1);
    m_D.col(0) = m_yNew;
    m_y = m_yNew;
    m_stages.stepAccepted();
    ++m_nEqual;

    // Choose the order and step for the next step from the estimates at k - 1, k and k + 1.
    m_nextK = k;
    m_nextFactor = 1;
    if (failures == 0 && m_nEqual >= k + 1) {
      const double inf = std::numeric_limits<double>::infinity();
      const double errDown = k > 1 ? kF.errConst[k - 1] * norm(m_D.col(k)) : inf;
      const double errUp = k < kMaxOrder ? kF.errConst[k + 1] * norm(m_D.col(k + 2)) : inf;
      const double fSame = 1 / std::pow(kBiasSame * err, 1.0 / (k + 1));
      const double fDown = k > 1 ? 1 / std::pow(kBiasDown * errDown, 1.0 / k) : 0;
      const double fUp = k < kMaxOrder ? 1 / std::pow(kBiasUp * errUp, 1.0 / (k + 2)) : 0;
      int bestK = k;
      double best = fSame;
      if (fDown > best) {
        best = fDown;
        bestK = k - 1;
      }
      if (fUp > best) {
        best = fUp;
        bestK = k + 1;
      }
      if (best >= kMinGain) {
        m_nextK = bestK;
        m_nextFactor = std::min(best, kNdfMaxGrowth);
      }
    }
    // An error estimate close to the tolerance, before the next order choice is due: shrink a
    // little now rather than fail the next step.
    if (m_nextFactor == 1 && m_nextK == k) {
      const double fSame = 1 / std::pow(kBiasSame * err, 1.0 / (k + 1));
      if (fSame < 1) m_nextFactor = std::max(kLaterRetry, std::min(kFirstRetry, fSame));
    }
    return true;
  }
}

void Ode15s::interpolate(double t, Vector& out) const {
  // P(t) = sum_j nabla^j y prod_{m<j} (s + m) / (m + 1), s = (t - t_n) / h signed.
  const double s = (t - m_t) / (m_p->dir * m_h);
  out = m_D.col(0);
  double prod = 1;
  for (int j = 1; j <= m_k; ++j) {
    prod *= (s + (j - 1)) / j;
    out += prod * m_D.col(j);
  }
}

}  // namespace

std::unique_ptr<Stepper> makeOde15s() { return std::make_unique<Ode15s>(); }

}  // namespace solvers
