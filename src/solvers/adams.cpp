// The Adams-Bashforth-Moulton PECE stepper on modified divided differences (after Shampine and
// Gordon, "Computer Solution of Ordinary Differential Equations", 1975). Errors are measured in
// the max norm with weights max(RelTol |y|, AbsTol), a step passing when the estimate is at most
// 1. The arrays are indexed from 1 so that the code reads like the formulas.
//
// With t_{n+1} = t_n + h the step under way, order k, and f_j = f(t_j, y_j):
//   psi_i   = t_{n+1} - t_{n+1-i}, the sum of the last i steps (this one included);
//   alpha_i = h / psi_i;
//   phi_i(n) = psi_1(n) ... psi_{i-1}(n) f[t_n, ..., t_{n-i+1}], the modified divided
//              differences of f (phi_1 = f_n), held in the columns of m_phi;
//   beta_i  = prod_{j<i} psi_j(n+1) / psi_j(n), which turns phi_i(n) into the differences
//              phi*_i(n) = beta_i phi_i(n) scaled to the new step;
//   g_i     = g_{i,1} of g_{1,q} = 1/q, g_{i,q} = g_{i-1,q} - alpha_{i-1} g_{i-1,q+1}: the
//              integration coefficients, h g_i phi*_i being the i-th term of the integral of
//              the interpolant of f over the step;
//   sigma_1 = 1, sigma_{i+1} = i alpha_i sigma_i: 1 after i equal steps; it converts a
//              difference into the one the error formulas of a constant step expect.
// Predictor (Adams-Bashforth of order k): p = y_n + h sum_{i<=k} g_i phi*_i(n).
// Corrector (Adams-Moulton of order k + 1, local extrapolation):
//   y_{n+1} = p + h g_{k+1} phi_{k+1}(n+1), phi_{k+1}(n+1) = f(t_{n+1}, p) - sum_{i<=k} phi*_i(n).
#include "solvers/adams.h"

#include <cmath>
#include <limits>

#include "solvers/step_control.h"

namespace solvers {

namespace {

// |gamma*_k|: the error constants of the Adams-Moulton formulas in backward-difference form,
// from gamma*_0 = 1 and sum_{j=0..k} gamma*_j / (k + 1 - j) = 0.
constexpr std::array<double, 14> makeGstar() {
  std::array<double, 14> gs{};
  std::array<double, 14> gamma{};
  gamma[0] = 1;
  for (int k = 1; k < 14; ++k) {
    double s = 0;
    for (int j = 0; j < k; ++j) s += gamma[j] / (k + 1 - j);
    gamma[k] = -s;
  }
  for (int k = 0; k < 14; ++k) gs[k] = gamma[k] < 0 ? -gamma[k] : gamma[k];
  return gs;
}
constexpr std::array<double, 14> kGstar = makeGstar();

// Columns of m_phi past the differences (which use at most kMaxOrder + 2 = 14): the rounding
// errors of the compensated sums, the corrector's carried into the next predictor and back.
constexpr int kCorrectorRounding = 15;
constexpr int kPredictorRounding = 16;

double sign(double magnitude, double s) { return s < 0 ? -magnitude : magnitude; }

}  // namespace

void AdamsStepper::start(Problem& p, double t0, const Vector& y0, const Vector& f0,
                         const StepLimits& lim) {
  const Eigen::Index n = y0.size();
  startAt(p, t0, y0);
  m_yp = f0;
  m_pred.resize(n);
  m_wt.resize(n);
  m_phi.setZero(n, 17);
  m_phi.col(1) = f0;
  double sum = 0, round = 0;
  for (Eigen::Index l = 0; l < n; ++l) {
    const double wt = std::max(p.relTol * std::abs(y0[l]), p.absTol);
    if (std::isfinite(f0[l])) sum = std::max(sum, std::abs(f0[l]) / wt);
    round = std::max(round, std::abs(y0[l]) / wt);
  }
  round *= 2 * std::numeric_limits<double>::epsilon();
  // First step: order 1, its local error about a quarter of the tolerance.
  double absh = std::min(lim.hMax, std::abs(lim.tEnd - t0));
  if (16 * sum * absh * absh > 1) absh = 0.25 / std::sqrt(sum);
  m_h = p.dir * std::max(absh, minStep(t0));
  m_hold = 0;
  m_k = 1;
  m_kold = 0;
  m_ns = 0;
  m_phase1 = true;
  m_plainSums = 0.5 > 100 * round;
  m_psi.fill(0);
  m_alpha.fill(0);
  m_beta.fill(0);
  m_sig.fill(0);
  m_v.fill(0);
  m_w.fill(0);
  m_g.fill(0);
  m_g[1] = 1;
  m_g[2] = 0.5;
  m_sig[1] = 1;
}

// Coefficients of the step: psi, alpha, beta, sigma and g for order k and step h. After ns
// steps of the same size, the first ns of them are those of a constant step and are kept; v
// keeps g_{ns,q} between steps and w runs the recurrence for g_{i,q} from there.
void AdamsStepper::computeCoefficients() {
  const int k = m_k;
  const double h = m_h;
  if (h != m_hold) m_ns = 0;
  if (m_ns <= m_kold) ++m_ns;
  const int ns = m_ns;
  if (k < ns) return;

  // psi, alpha, beta, sigma from i = ns on (below ns they are those of a constant step).
  m_beta[ns] = 1;
  m_alpha[ns] = 1.0 / ns;
  m_sig[ns + 1] = 1;
  double psiNew = h * ns;  // psi_ns after ns equal steps
  for (int i = ns + 1; i <= k; ++i) {
    const double psiOld = m_psi[i - 1];
    m_psi[i - 1] = psiNew;
    m_beta[i] = m_beta[i - 1] * m_psi[i - 1] / psiOld;
    psiNew = psiOld + h;
    m_alpha[i] = h / psiNew;
    m_sig[i + 1] = i * m_alpha[i] * m_sig[i];
  }
  m_psi[k] = psiNew;

  // g_{ns,q} into v: from scratch after a step change, else v updated by one step of the
  // recurrence (and its new diagonal entry when the order was raised).
  if (ns <= 1) {
    for (int q = 1; q <= k; ++q) {
      m_v[q] = 1.0 / (q * (q + 1));
      m_w[q] = m_v[q];
    }
  } else {
    if (k > m_kold) {
      m_v[k] = 1.0 / (k * (k + 1));
      for (int j = 1; j <= ns - 2; ++j) {
        const int i = k - j;
        m_v[i] -= m_alpha[j + 1] * m_v[i + 1];
      }
    }
    const double alphaNs = m_alpha[ns];
    for (int q = 1; q <= k + 1 - ns; ++q) {
      m_v[q] -= alphaNs * m_v[q + 1];
      m_w[q] = m_v[q];
    }
    m_g[ns + 1] = m_w[1];
  }
  // g_i for i > ns + 1 by the recurrence on w.
  for (int i = ns + 2; i <= k + 1; ++i) {
    const double alphaPrev = m_alpha[i - 1];
    for (int q = 1; q <= k + 2 - i; ++q) m_w[q] -= alphaPrev * m_w[q + 1];
    m_g[i] = m_w[1];
  }
}

// Predict: phi_i becomes phi*_i = beta_i phi_i, the old phi_{k+1} is kept in column k + 2 for
// the update after the step, and the columns turn into the partial sums
// sum_{j=i..k} phi*_j (column 1: the extrapolated f at t_{n+1}) while the predictor
// p = y_n + h sum g_i phi*_i is formed.
void AdamsStepper::predict(double h) {
  const int k = m_k;
  for (int i = m_ns + 1; i <= k; ++i) m_phi.col(i) *= m_beta[i];
  m_phi.col(k + 2) = m_phi.col(k + 1);
  m_phi.col(k + 1).setZero();
  m_pred.setZero();
  for (int i = k; i >= 1; --i) {
    m_pred += m_g[i] * m_phi.col(i);
    m_phi.col(i) += m_phi.col(i + 1);
  }
  if (m_plainSums) {
    m_pred = m_y + h * m_pred;
  } else {
    for (Eigen::Index l = 0; l < m_y.size(); ++l) {
      const double increment = h * m_pred[l] - m_phi(l, kCorrectorRounding);
      m_pred[l] = m_y[l] + increment;
      m_phi(l, kPredictorRounding) = (m_pred[l] - m_y[l]) - increment;
    }
  }
}

// Errors from d = f(t_{n+1}, p) - phi_1, which is phi_{k+1}(n+1) and, added to the partial
// sums, phi_k(n+1) and phi_{k-1}(n+1). The step's own error is h (g_k - g_{k+1}) |phi_{k+1}|;
// the error at order m as if the steps had been constant is h sigma_{m+1} gamma*_m
// |phi_{m+1}(n+1)|, for m = k, k - 1, k - 2, which decides whether to lower the order.
AdamsStepper::Estimates AdamsStepper::estimateErrors(double h) const {
  const int k = m_k;
  double normKm2 = 0, normKm1 = 0, normK = 0;
  bool finite = true;
  for (Eigen::Index l = 0; l < m_y.size(); ++l) {
    const double inv = 1 / m_wt[l];
    const double d = m_yp[l] - m_phi(l, 1);
    if (!std::isfinite(d)) finite = false;
    if (k > 2) normKm2 = std::max(normKm2, std::abs((m_phi(l, k - 1) + d) * inv));
    if (k >= 2) normKm1 = std::max(normKm1, std::abs((m_phi(l, k) + d) * inv));
    normK = std::max(normK, std::abs(d * inv));
  }
  const double absh = std::abs(h);
  Estimates e;
  const double errKm2 = k > 2 ? absh * m_sig[k - 1] * kGstar[k - 2] * normKm2 : 0;
  e.errKm1 = k >= 2 ? absh * m_sig[k] * kGstar[k - 1] * normKm1 : 0;
  e.err = absh * normK * (m_g[k] - m_g[k + 1]);
  e.errK = absh * normK * m_sig[k + 1] * kGstar[k];
  if (!finite) e.err = e.errK = std::numeric_limits<double>::quiet_NaN();
  e.kLower = k;
  if (k > 2) {
    if (std::max(e.errKm1, errKm2) <= e.errK) e.kLower = k - 1;
  } else if (k == 2) {
    if (e.errKm1 <= 0.5 * e.errK) e.kLower = k - 1;
  }
  return e;
}

// Undoes predict() after a rejected step: the partial sums back to phi*_i, phi*_i back to
// phi_i, and psi back to the old step sizes.
void AdamsStepper::restoreDifferences() {
  for (int i = 1; i <= m_k; ++i) {
    m_phi.col(i) = (1 / m_beta[i]) * (m_phi.col(i) - m_phi.col(i + 1));
  }
  for (int i = 2; i <= m_k; ++i) m_psi[i - 1] = m_psi[i] - m_h;
}

// Correct, evaluate, and update the differences to t_{n+1}: phi_{k+1}(n+1) from the f just
// evaluated, phi_{k+2}(n+1) = phi_{k+1}(n+1) - phi*_{k+1}(n), and phi_i(n+1) = the partial
// sum plus phi_{k+1}(n+1) for i <= k.
void AdamsStepper::correct(double h, double tNew) {
  const int k = m_k;
  m_kold = k;
  m_hold = h;
  const double hg = h * m_g[k + 1];
  if (m_plainSums) {
    m_y = m_pred + hg * (m_yp - m_phi.col(1));
  } else {
    for (Eigen::Index l = 0; l < m_y.size(); ++l) {
      const double increment = hg * (m_yp[l] - m_phi(l, 1)) - m_phi(l, kPredictorRounding);
      m_y[l] = m_pred[l] + increment;
      m_phi(l, kCorrectorRounding) = (m_y[l] - m_pred[l]) - increment;
    }
  }
  m_p->eval(tNew, m_y, m_yp);
  m_phi.col(k + 1) = m_yp - m_phi.col(1);
  m_phi.col(k + 2) = m_phi.col(k + 1) - m_phi.col(k + 2);
  for (int i = 1; i <= k; ++i) m_phi.col(i) += m_phi.col(k + 1);
}

// Order for the next step, from the error at order k + 1 (|phi_{k+2}(n+1)|) once the step has
// been constant long enough for it to mean something; then the step: doubled while starting
// or when the error is far below the tolerance, kept when it is below, otherwise shrunk to aim
// at half the tolerance.
void AdamsStepper::chooseOrderAndStep(double h, double tNew, Estimates e) {
  const int k = m_k;
  const double absh = std::abs(h);
  if (e.kLower == k - 1 || k == kMaxOrder) m_phase1 = false;
  enum { kRaise, kLower, kKeep } choice = kKeep;
  double errKp1 = 0;
  if (m_phase1) {
    choice = kRaise;
  } else if (e.kLower == k - 1) {
    choice = kLower;
  } else if (k + 1 <= m_ns) {
    double norm = 0;
    for (Eigen::Index l = 0; l < m_y.size(); ++l) {
      norm = std::max(norm, std::abs(m_phi(l, k + 2) / m_wt[l]));
    }
    errKp1 = absh * kGstar[k + 1] * norm;
    if (k <= 1) {
      choice = errKp1 >= 0.5 * e.errK ? kKeep : kRaise;
    } else if (e.errKm1 <= std::min(e.errK, errKp1)) {
      choice = kLower;
    } else if (errKp1 >= e.errK || k == kMaxOrder) {
      choice = kKeep;
    } else {
      choice = kRaise;
    }
  }
  double errNext = e.errK;
  if (choice == kRaise) {
    m_k = k + 1;
    errNext = errKp1;
  } else if (choice == kLower) {
    m_k = k - 1;
    errNext = e.errKm1;
  }

  double hNew = h + h;
  if (!m_phase1 && !(0.5 >= errNext * std::ldexp(1.0, m_k + 1))) {
    hNew = h;
    if (!(0.5 >= errNext)) {
      const double r = std::pow(0.5 / errNext, 1.0 / (m_k + 1));
      hNew = sign(std::max(absh * std::max(0.5, std::min(0.9, r)), minStep(tNew)), h);
    }
  }
  m_h = hNew;
}

// One step: weights, the step fitted to the end, then predict, evaluate, estimate; a rejected
// trial is undone and retried with half the step (from the third failure at order one, from the
// fourth with the step the estimate suggests); an accepted one is corrected and evaluated, and
// the next order and step are chosen.
bool AdamsStepper::step(const StepLimits& lim) {
  Problem& p = *m_p;
  const double t = m_t;
  const double hMin = minStep(t);
  for (Eigen::Index l = 0; l < m_y.size(); ++l) {
    m_wt[l] = std::max(p.relTol * std::abs(m_y[l]), p.absTol);
  }
  const double remaining = std::abs(lim.tEnd - t);
  double absh = std::max(std::abs(m_h), hMin);
  int failures = 0;
  for (;;) {
    bool toEnd = false;
    absh = fitToEnd(absh, remaining, lim.hMax, toEnd);
    // The step as a signed size, so that equal steps compare equal for the coefficients.
    m_h = toEnd ? lim.tEnd - t : p.dir * absh;
    const double h = m_h;
    const double tNew = toEnd ? lim.tEnd : t + h;
    computeCoefficients();
    predict(h);
    p.eval(tNew, m_pred, m_yp);
    const Estimates e = estimateErrors(h);
    if (e.err <= 1) {
      correct(h, tNew);
      chooseOrderAndStep(h, tNew, e);
      m_tOld = t;
      m_t = tNew;
      return true;
    }
    ++p.stats.failedSteps;
    m_phase1 = false;
    restoreDifferences();
    ++failures;
    double factor = 0.5;
    if (failures > 3 && 0.5 < 0.25 * e.errK) factor = std::sqrt(0.5 / e.errK);
    m_k = failures >= 3 ? 1 : e.kLower;
    if (!shrinkRetry(absh, factor, hMin)) return stepTooSmall(hMin);
  }
}

// The Adams interpolating polynomial of the latest step, from the differences and the past
// step sizes: y(t) = y_{n+1} + (t - t_{n+1}) sum_i g_i(t) phi_i(n+1), with the coefficients g_i(t)
// of the integral of the interpolant of f from t_{n+1} back to t.
void AdamsStepper::interpolate(double t, Vector& out) const {
  const double hi = t - m_t;
  const int ki = m_kold + 1;
  Coeffs w{}, g{};
  for (int i = 1; i <= ki; ++i) w[i] = 1.0 / i;
  g[1] = 1;
  double psiPrev = 0;
  for (int j = 2; j <= ki; ++j) {
    const double psi = m_psi[j - 1];
    const double gamma = (hi + psiPrev) / psi;
    const double eta = hi / psi;
    for (int i = 1; i <= ki + 1 - j; ++i) w[i] = gamma * w[i] - eta * w[i + 1];
    g[j] = w[1];
    psiPrev = psi;
  }
  out.setZero(m_y.size());
  for (int i = ki; i >= 1; --i) out += g[i] * m_phi.col(i);
  out = m_y + hi * out;
}

}  // namespace solvers
