// The Adams-Bashforth-Moulton PECE stepper on modified divided differences (after Shampine and
// Gordon, "Computer Solution of Ordinary Differential Equations", 1975). Errors are measured in
// the max norm with weights max(RelTol |y|, AbsTol), a step passing when the estimate is at most
// 1. The arrays are indexed from 1 so that the code reads like the formulas.
#include "solvers/adams.h"

#include <cmath>
#include <limits>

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

double sign(double magnitude, double s) { return s < 0 ? -magnitude : magnitude; }

}  // namespace

void AdamsStepper::start(Problem& p, double t0, const Vector& y0, const Vector& f0,
                         const StepLimits& lim) {
  const Eigen::Index n = y0.size();
  m_p = &p;
  m_t = m_tOld = t0;
  m_y = y0;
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
  m_nornd = 0.5 > 100 * round;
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
  m_message.clear();
  m_messageId.clear();
}

// The coefficients of the step: psi (sums of past steps), alpha, beta, sigma and the
// integration coefficients g. Those that stay unchanged under a constant step are kept.
void AdamsStepper::computeCoefficients() {
  const int k = m_k, kp1 = k + 1, kp2 = k + 2;
  const double h = m_h;
  if (h != m_hold) m_ns = 0;
  if (m_ns <= m_kold) ++m_ns;
  const int ns = m_ns, nsp1 = ns + 1;
  if (k < ns) return;
  m_beta[ns] = 1;
  m_alpha[ns] = 1.0 / ns;
  double temp1 = h * ns;
  m_sig[nsp1] = 1;
  for (int i = nsp1; i <= k; ++i) {
    const double temp2 = m_psi[i - 1];
    m_psi[i - 1] = temp1;
    m_beta[i] = m_beta[i - 1] * m_psi[i - 1] / temp2;
    temp1 = temp2 + h;
    m_alpha[i] = h / temp1;
    m_sig[i + 1] = i * m_alpha[i] * m_sig[i];
  }
  m_psi[k] = temp1;

  if (ns <= 1) {
    for (int iq = 1; iq <= k; ++iq) {
      m_v[iq] = 1.0 / (iq * (iq + 1));
      m_w[iq] = m_v[iq];
    }
  } else {
    if (k > m_kold) {
      // The order was raised: update the diagonal part of v.
      m_v[k] = 1.0 / (k * kp1);
      for (int j = 1; j <= ns - 2; ++j) {
        const int i = k - j;
        m_v[i] -= m_alpha[j + 1] * m_v[i + 1];
      }
    }
    const int limit1 = kp1 - ns;
    const double temp5 = m_alpha[ns];
    for (int iq = 1; iq <= limit1; ++iq) {
      m_v[iq] -= temp5 * m_v[iq + 1];
      m_w[iq] = m_v[iq];
    }
    m_g[nsp1] = m_w[1];
  }
  for (int i = ns + 2; i <= kp1; ++i) {
    const int limit2 = kp2 - i;
    const double temp6 = m_alpha[i - 1];
    for (int iq = 1; iq <= limit2; ++iq) m_w[iq] -= temp6 * m_w[iq + 1];
    m_g[i] = m_w[1];
  }
}

// Undoes the prediction's changes to the differences after a rejected step.
void AdamsStepper::restoreDifferences() {
  for (int i = 1; i <= m_k; ++i) {
    m_phi.col(i) = (1 / m_beta[i]) * (m_phi.col(i) - m_phi.col(i + 1));
  }
  for (int i = 2; i <= m_k; ++i) m_psi[i - 1] = m_psi[i] - m_h;
}

bool AdamsStepper::step(const StepLimits& lim) {
  Problem& p = *m_p;
  const Eigen::Index n = m_y.size();
  const double x = m_t;
  const double hMin = minStep(x);
  for (Eigen::Index l = 0; l < n; ++l) m_wt[l] = std::max(p.relTol * std::abs(m_y[l]), p.absTol);

  if (std::abs(m_h) > lim.hMax) m_h = sign(lim.hMax, m_h);
  if (std::abs(m_h) < hMin) m_h = sign(hMin, m_h);
  const double remaining = std::abs(lim.tEnd - x);
  bool last = false;
  if (remaining <= std::abs(m_h) + 100 * minStep(lim.tEnd)) {
    m_h = lim.tEnd - x;
    last = true;
  }

  int ifail = 0;
  int knew = m_k;
  double erk = 0, erkm1 = 0;
  double xnew = 0;
  for (;;) {
    computeCoefficients();
    const int k = m_k, km1 = k - 1, km2 = k - 2, kp1 = k + 1, kp2 = k + 2;
    const int nsp1 = m_ns + 1;
    const double h = m_h, absh = std::abs(h);

    // Predict: change phi to phi*, then sum the predictor and the differences.
    for (int i = nsp1; i <= k; ++i) m_phi.col(i) *= m_beta[i];
    m_phi.col(kp2) = m_phi.col(kp1);
    m_phi.col(kp1).setZero();
    m_pred.setZero();
    for (int j = 1; j <= k; ++j) {
      const int i = kp1 - j;
      m_pred += m_g[i] * m_phi.col(i);
      m_phi.col(i) += m_phi.col(i + 1);
    }
    if (m_nornd) {
      m_pred = m_y + h * m_pred;
    } else {
      for (Eigen::Index l = 0; l < n; ++l) {
        const double tau = h * m_pred[l] - m_phi(l, 15);
        m_pred[l] = m_y[l] + tau;
        m_phi(l, 16) = (m_pred[l] - m_y[l]) - tau;
      }
    }
    xnew = last ? lim.tEnd : x + h;
    p.eval(xnew, m_pred, m_yp);

    // Errors at orders k, k-1, k-2 as if the step had been constant.
    double ekm2 = 0, ekm1 = 0, ek = 0;
    bool finite = true;
    for (Eigen::Index l = 0; l < n; ++l) {
      const double temp3 = 1 / m_wt[l];
      const double temp4 = m_yp[l] - m_phi(l, 1);
      if (!std::isfinite(temp4)) finite = false;
      if (km2 > 0) ekm2 = std::max(ekm2, std::abs((m_phi(l, km1) + temp4) * temp3));
      if (km2 >= 0) ekm1 = std::max(ekm1, std::abs((m_phi(l, k) + temp4) * temp3));
      ek = std::max(ek, std::abs(temp4 * temp3));
    }
    double erkm2 = 0;
    erkm1 = 0;
    if (km2 > 0) erkm2 = absh * m_sig[km1] * kGstar[km2] * ekm2;
    if (km2 >= 0) erkm1 = absh * m_sig[k] * kGstar[km1] * ekm1;
    const double temp5 = absh * ek;
    double err = temp5 * (m_g[k] - m_g[kp1]);
    erk = temp5 * m_sig[kp1] * kGstar[k];
    if (!finite) err = erk = std::numeric_limits<double>::quiet_NaN();
    knew = k;
    if (km2 > 0) {
      if (std::max(erkm1, erkm2) <= erk) knew = km1;
    } else if (km2 == 0) {
      if (erkm1 <= 0.5 * erk) knew = km1;
    }
    if (err <= 1) break;

    // Rejected: restore, and retry with half the step; from the third failure at order one
    // with the step the error estimate suggests.
    ++p.stats.failedSteps;
    m_phase1 = false;
    restoreDifferences();
    ++ifail;
    double temp2 = 0.5;
    if (ifail > 3 && 0.5 < 0.25 * erk) temp2 = std::sqrt(0.5 / erk);
    if (ifail >= 3) knew = 1;
    m_h = temp2 * h;
    m_k = knew;
    last = false;
    if (std::abs(m_h) < hMin) {
      m_message = stepTooSmallMessage(x, hMin);
      m_messageId = kStepTooSmallId;
      m_h = sign(hMin, h);
      return false;
    }
  }

  // Accepted: correct, evaluate, and update the differences.
  const int k = m_k, km1 = k - 1, kp1 = k + 1, kp2 = k + 2;
  const double h = m_h, absh = std::abs(h);
  m_kold = k;
  m_hold = h;
  const double temp1 = h * m_g[kp1];
  if (m_nornd) {
    m_y = m_pred + temp1 * (m_yp - m_phi.col(1));
  } else {
    for (Eigen::Index l = 0; l < n; ++l) {
      const double rho = temp1 * (m_yp[l] - m_phi(l, 1)) - m_phi(l, 16);
      m_y[l] = m_pred[l] + rho;
      m_phi(l, 15) = (m_y[l] - m_pred[l]) - rho;
    }
  }
  p.eval(xnew, m_y, m_yp);
  m_phi.col(kp1) = m_yp - m_phi.col(1);
  m_phi.col(kp2) = m_phi.col(kp1) - m_phi.col(kp2);
  for (int i = 1; i <= k; ++i) m_phi.col(i) += m_phi.col(kp1);

  // Order for the next step, from the error at order k+1 when the step has been constant
  // long enough for it to mean something.
  double erkp1 = 0;
  if (knew == km1 || k == kMaxOrder) m_phase1 = false;
  enum { kRaise, kLower, kKeep } choice = kKeep;
  if (m_phase1) {
    choice = kRaise;
  } else if (knew == km1) {
    choice = kLower;
  } else if (kp1 <= m_ns) {
    double e = 0;
    for (Eigen::Index l = 0; l < n; ++l) e = std::max(e, std::abs(m_phi(l, kp2) / m_wt[l]));
    erkp1 = absh * kGstar[kp1] * e;
    if (k <= 1) {
      choice = erkp1 >= 0.5 * erk ? kKeep : kRaise;
    } else if (erkm1 <= std::min(erk, erkp1)) {
      choice = kLower;
    } else if (erkp1 >= erk || k == kMaxOrder) {
      choice = kKeep;
    } else {
      choice = kRaise;
    }
  }
  if (choice == kRaise) {
    m_k = kp1;
    erk = erkp1;
  } else if (choice == kLower) {
    m_k = km1;
    erk = erkm1;
  }

  // Step for the next step: double it while starting or when the error is far below the
  // tolerance, keep it when it is below, otherwise shrink it to aim at half the tolerance.
  double hnew = h + h;
  if (!m_phase1 && !(0.5 >= erk * std::ldexp(1.0, m_k + 1))) {
    hnew = h;
    if (!(0.5 >= erk)) {
      const double r = std::pow(0.5 / erk, 1.0 / (m_k + 1));
      hnew = sign(std::max(absh * std::max(0.5, std::min(0.9, r)), minStep(xnew)), h);
    }
  }
  m_h = hnew;
  m_tOld = x;
  m_t = xnew;
  return true;
}

// The Adams interpolating polynomial of the latest step, from the differences and the past
// step sizes.
void AdamsStepper::interpolate(double t, Vector& out) const {
  const double hi = t - m_t;
  const int ki = m_kold + 1, kip1 = ki + 1;
  Coeffs w{}, g{}, rho{};
  for (int i = 1; i <= ki; ++i) w[i] = 1.0 / i;
  g[1] = 1;
  rho[1] = 1;
  double term = 0;
  for (int j = 2; j <= ki; ++j) {
    const double psijm1 = m_psi[j - 1];
    const double gamma = (hi + term) / psijm1;
    const double eta = hi / psijm1;
    for (int i = 1; i <= kip1 - j; ++i) w[i] = gamma * w[i] - eta * w[i + 1];
    g[j] = w[1];
    rho[j] = gamma * rho[j - 1];
    term = psijm1;
  }
  out.setZero(m_y.size());
  for (int j = 1; j <= ki; ++j) {
    const int i = kip1 - j;
    out += g[i] * m_phi.col(i);
  }
  out = m_y + hi * out;
}

}  // namespace solvers
