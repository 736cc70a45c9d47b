// The free-running period's sensitivities to the parameters from the adjoint, and the entrained
// orbit's phase sensitivities from its periodic response to them.
#include "maps/sensitivity.h"

#include <Eigen/LU>
#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "analysis/budget.h"
#include "analysis/format.h"
#include "context/simulation_context.h"
#include "maps/parameters.h"
#include "model/layout.h"
#include "solvers/integrate.h"
#include "surroundings/jumps.h"

namespace maps {

namespace {

/// Ranks by decreasing |relative|, then |per unit|.
template <class S, class Unit>
void rankByMagnitude(std::vector<S>& v, Unit unit) {
  std::stable_sort(v.begin(), v.end(), [&](const S& a, const S& b) {
    const double ra = std::abs(a.relative), rb = std::abs(b.relative);
    if (ra != rb) return ra > rb;
    return std::abs(unit(a)) > std::abs(unit(b));
  });
}

}  // namespace

double periodDerivative(const analysis::PhaseResponse& pr,
                        const std::function<Vector(double t, const Vector& y)>& dfdp) {
  const std::size_t n = pr.times.size() - 1;
  if (pr.times.size() < 3 || pr.z.size() != pr.times.size() || pr.gamma.size() != pr.times.size())
    throw std::invalid_argument("The phase response holds too few or mismatched samples.");
  const double h = (pr.times.back() - pr.times.front()) / static_cast<double>(n);
  double sum = 0;
  for (std::size_t k = 0; k < n; ++k) sum += pr.z[k].dot(dfdp(pr.times[k], pr.gamma[k]));
  return -h * sum;
}

SensitivityResult periodSensitivities(const analysis::ClockJob& job,
                                      const analysis::OrbitRequest& request) {
  analysis::OrbitRequest rq = request;
  rq.free = true;
  // The multipliers and the adjoint with the exact Jacobian, unless the request brings one.
  if (!rq.integration.jacobian) rq.integration.jacobian = analysis::clockJacobian();
  SensitivityResult out;
  out.orbit = analysis::analyseOrbit(job, rq);
  // The analysis keeps its set-up to itself: the adjoint and df/dp run on a context of their own.
  context::SimulationContext own;
  const context::ContextBinding bind(own);
  analysis::useClock(job.params, {{0, out.orbit.light}}, {});
  const analysis::Rhs f = analysis::clockRhs();
  // The adjoint from the marker; at 2400 samples the trapezoidal sums are exact to rounding.
  const analysis::PhaseResponse pr =
      analysis::phaseResponse(f, out.orbit.orbit, std::max(rq.samples, 64), rq.integration);
  out.normError = pr.normError;
  out.periodicError = pr.periodicError;
  if (!(pr.normError < 1e-6 && pr.periodicError < 1e-6)) {
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "The adjoint along the free-running orbit is not accurate enough for "
                  "sensitivities: |Z.f - 1| reaches %.3g and its periodicity error is %.3g "
                  "(both must stay below 1e-6); tighten --relt.",
                  pr.normError, pr.periodicError);
    throw std::runtime_error(buf);
  }
  const double T = out.orbit.period;
  // -integral of Z . df/dP for every parameter at once: the exact df/dP of all of them per sample
  // (the periodic trapezoidal rule of periodDerivative).
  Vector dTdP = Vector::Zero(model::kNumParams);
  const std::size_t samples = pr.times.size() - 1;
  const double step = (pr.times.back() - pr.times.front()) / static_cast<double>(samples);
  for (std::size_t i = 0; i < samples; ++i)
    dTdP -= step * (parameterDerivatives(pr.times[i], pr.gamma[i]).transpose() * pr.z[i]);
  for (int k = 0; k < model::kNumParams; ++k) {
    ParameterSensitivity s;
    s.index = k;
    s.name = parameterName(k);
    s.value = parameter(k);
    s.dTdP = dTdP[k];
    s.relative = s.value / T * s.dTdP;
    out.parameters.push_back(s);
  }
  rankByMagnitude(out.parameters, [](const ParameterSensitivity& q) { return q.dTdP; });
  return out;
}

PeakShift peakShift(const PeakShiftProblem& problem, const analysis::Orbit& orbit, double peak,
                    const analysis::Integration& integration) {
  const Eigen::Index n = orbit.y0.size(), m = problem.scales.size();
  const double T = orbit.period, t0 = orbit.t0;
  if (!(T > 0) || !(peak >= t0 && peak < t0 + T))
    throw std::invalid_argument(
        analysis::format("The peak at t = %.9g h lies outside the orbit's period [%.9g, %.9g) h.",
                         peak, t0, t0 + T));
  for (Eigen::Index k = 0; k < m; ++k)
    if (!(std::isfinite(problem.scales[k]) && problem.scales[k] != 0))
      throw std::invalid_argument(analysis::format(
          "The change of parameter %g the response is integrated for must be a finite non-zero "
          "number, not %g.",
          static_cast<double>(k + 1), problem.scales[k]));
  // The pass runs from half a period before the peak, so that the stencil lies inside it.
  double s0 = peak - T / 2;
  if (s0 < t0) s0 += T;
  PeakShift out;
  out.peak = s0 + T / 2;
  const double tc = out.peak;
  const Vector ys = s0 > t0 ? analysis::flow(problem.f, t0, s0, orbit.y0, integration) : orbit.y0;

  // The stencil may not straddle a jump of f: it shrinks to fit beside one; a peak on a jump
  // is a corner of h, whose time does not move smoothly with the parameters.
  double gap = std::numeric_limits<double>::infinity();
  for (double b : integration.breakpoints) gap = std::min(gap, std::abs(tc - b));
  double tau = T / 1200;
  if (gap < 2.5 * tau) {
    if (gap < 1e-3 * T / 24)
      throw std::runtime_error(analysis::format(
          "The output peaks at t = %.9g h, %.3g h from a jump of the right-hand side (a light "
          "switch): its peak there is a corner set by the switch, and its time has no derivative "
          "to report.",
          tc, gap));
    tau = gap / 2.5;
  }
  out.step = tau;
  std::vector<double> stencil;
  for (int j = -2; j <= 2; ++j) stencil.push_back(tc + j * tau);

  // One pass: y, Phi (Phi' = A Phi, Phi(s0) = I) and W (W' = A W + df/dP diag(scales),
  // W(s0) = 0), its steps ending on the stencil's points so that no interpolant is differenced.
  analysis::Integration in = integration;
  in.breakpoints.insert(in.breakpoints.end(), stencil.begin(), stencil.end());
  std::sort(in.breakpoints.begin(), in.breakpoints.end());
  in.breakpoints.erase(std::unique(in.breakpoints.begin(), in.breakpoints.end()),
                       in.breakpoints.end());
  const bool implicitMethod = in.method != "ode45" && in.method != "ode23" && in.method != "ode113";
  const Eigen::Index width = n + m;  // columns of [Phi W]
  analysis::Matrix J(n, n);
  Vector fy(n);
  Vector u0 = Vector::Zero(n * (1 + width));
  u0.head(n) = ys;
  Eigen::Map<analysis::Matrix>(u0.data() + n, n, n).setIdentity();
  std::vector<Vector> at(stencil.size(), Vector::Zero(u0.size()));
  Vector uEnd(u0.size());
  if (!implicitMethod) {
    const analysis::Rhs pass = [&](double t, const Vector& u, Vector& du) {
      const Vector y = u.head(n);
      problem.f(t, y, fy);
      problem.jacobian(t, y, J);
      const analysis::Matrix B = problem.dfdp(t, y);
      du.head(n) = fy;
      const Eigen::Map<const analysis::Matrix> V(u.data() + n, n, width);
      Eigen::Map<analysis::Matrix> dV(du.data() + n, n, width);
      dV.noalias() = J * V;
      dV.rightCols(m).noalias() += B * problem.scales.asDiagonal();
    };
    // A plain integration's budget over the period: some hundred times what the pass needs.
    const analysis::EvaluationBudget budget(
        "pass of the orbit's responses to the parameters",
        T * analysis::evaluationsPerHour(in.relTol),
        "the orbit is too stiff for an explicit method at this tolerance; choose an implicit "
        "one (--method ode15s).");
    std::size_t j = 0;
    uEnd = analysis::flow(budget.wrap(pass), s0, s0 + T, u0, in, stencil,
                          [&](double, const Vector& u) {
                            if (j < at.size()) at[j] = u;
                            ++j;
                          });
    if (j != stencil.size())
      throw std::runtime_error(
          "The pass over the orbit did not reach every point around its peak.");
  } else {
    // An implicit method would form the Jacobian of all n (1 + n + m) values by differences and
    // factor it: each column of [Phi W] is integrated beside y instead, its iteration matrix df/dy
    // on both diagonal blocks (the second derivatives left out: they only slow the iteration).
    const analysis::EvaluationBudget budget(
        "pass of the orbit's responses to the parameters",
        static_cast<double>(width) * T * analysis::evaluationsPerHour(in.relTol),
        "the orbit is too stiff for the method at this tolerance; loosen --relt.");
    for (Eigen::Index c = 0; c < width; ++c) {
      const Eigen::Index k = c - n;  // the parameter of a column of W
      const analysis::Rhs column = [&](double t, const Vector& u, Vector& du) {
        const Vector y = u.head(n);
        problem.f(t, y, fy);
        problem.jacobian(t, y, J);
        du.head(n) = fy;
        du.tail(n).noalias() = J * u.tail(n);
        if (k >= 0)
          du.tail(n) += problem.scales[k] * (problem.dfdpColumn
                                                 ? problem.dfdpColumn(t, y, static_cast<int>(k))
                                                 : Vector(problem.dfdp(t, y).col(k)));
      };
      solvers::Options o;
      o.RelTol = in.relTol;
      o.AbsTol = in.absTol;
      o.MaxStep = in.maxStep;
      o.Breakpoints = in.breakpoints;
      o.Jacobian = [&](double t, const Vector& u, analysis::Matrix& A) {
        problem.jacobian(t, u.head(n), J);
        A = analysis::Matrix::Zero(2 * n, 2 * n);
        A.topLeftCorner(n, n) = J;
        A.bottomRightCorner(n, n) = J;
      };
      o.sampleTimes = stencil;
      std::size_t j = 0;
      o.sampleFcn = [&](double, const Vector& u) {
        if (j < at.size()) {
          if (c == 0) at[j].head(n) = u.head(n);
          at[j].segment(n + c * n, n) = u.tail(n);
        }
        ++j;
      };
      Vector v0(2 * n);
      v0.head(n) = ys;
      v0.tail(n) = u0.segment(n + c * n, n);
      const solvers::Result r = solvers::solve(in.method, budget.wrap(column), s0, s0 + T, v0, o);
      if (!r.completed || j != stencil.size())
        throw std::runtime_error(
            analysis::format(
                "The pass over the orbit's responses to the parameters (column %g) stopped at t = "
                "%.6g h: ",
                static_cast<double>(c + 1), r.tLast) +
            r.message);
      if (c == 0) uEnd.head(n) = r.yLast.head(n);
      uEnd.segment(n + c * n, n) = r.yLast.tail(n);
    }
  }

  // The periodic response at s0 for every parameter at once.
  const Eigen::Map<const analysis::Matrix> M(uEnd.data() + n, n, n);
  const analysis::Matrix IM = analysis::Matrix::Identity(n, n) - M;
  // Singular to the integration's accuracy when its smallest singular value, against the larger
  // of 1 and its largest, falls to 1e-7: a multiplier at 1.
  const Vector sv = Eigen::JacobiSVD<analysis::Matrix>(IM).singularValues();
  out.conditioning = sv[n - 1] / std::max(1.0, sv[0]);
  if (!(out.conditioning > 1e-7))
    throw std::runtime_error(analysis::format(
        "The orbit has a Floquet multiplier at 1 (I - M is singular to %.3g): its response to "
        "the parameters is not unique, as at a fold of entrainment. No sensitivity is reported.",
        out.conditioning));
  const Eigen::PartialPivLU<analysis::Matrix> lu(IM);
  const analysis::Matrix dy0 =
      lu.solve(Eigen::Map<const analysis::Matrix>(uEnd.data() + n + n * n, n, m));

  // h and the linear response of h (to each scaled change, by central differences along the
  // response: exact for an output linear in the state) at the stencil's points.
  std::vector<Vector> y(stencil.size());
  std::vector<analysis::Matrix> dy(stencil.size());
  std::vector<double> h(stencil.size());
  for (std::size_t j = 0; j < stencil.size(); ++j) {
    y[j] = at[j].head(n);
    dy[j] = Eigen::Map<const analysis::Matrix>(at[j].data() + n, n, n) * dy0 +
            Eigen::Map<const analysis::Matrix>(at[j].data() + n + n * n, n, m);
    h[j] = problem.output(stencil[j], y[j], -1, 0);
  }
  // A peak whose second difference stands no higher than a thousand times the rounding of h is
  // flat.
  out.curvature = (-h[0] + 16 * h[1] - 30 * h[2] + 16 * h[3] - h[4]) / (12 * tau * tau);
  if (!(out.curvature < 0 && -out.curvature * tau * tau > 1e-12 * std::max(std::abs(h[2]), 1e-300)))
    throw std::runtime_error(analysis::format(
        "The output is not curved downwards at its peak at t = %.9g h (second derivative %.3g "
        "per h^2): the time of a flat top has no derivative to report.",
        tc, out.curvature));
  const double floor = integration.absTol / integration.relTol;
  out.dtdp.resize(m);
  out.dy.resize(n, m);
  for (Eigen::Index k = 0; k < m; ++k) {
    const double reach = (dy[2].col(k).array().abs() / y[2].array().abs().max(floor)).maxCoeff();
    const double eps = 1e-4 / std::max(1.0, reach);
    const double s = problem.scales[k];
    double dh[5];
    for (std::size_t j = 0; j < stencil.size(); ++j) {
      const Vector d = eps * dy[j].col(k);
      dh[j] = (problem.output(stencil[j], y[j] + d, static_cast<int>(k), eps * s) -
               problem.output(stencil[j], y[j] - d, static_cast<int>(k), -eps * s)) /
              (2 * eps);
    }
    const double rate = (dh[0] - 8 * dh[1] + 8 * dh[3] - dh[4]) / (12 * tau);
    out.dtdp[k] = -rate / out.curvature / s;
    out.dy.col(k) = dy[2].col(k) / s;
  }
  return out;
}

PhaseSensitivityResult phaseSensitivities(const analysis::ClockJob& job,
                                          const analysis::OrbitRequest& request, int column) {
  const std::vector<double> codes = job.codes.empty() ? std::vector<double>{1} : job.codes;
  if (column < 0 || static_cast<std::size_t>(column) >= codes.size())
    throw std::invalid_argument(
        analysis::format("The phase is read from output column %g, but the job records %g.",
                         column + 1.0, static_cast<double>(codes.size())));
  analysis::OrbitRequest rq = request;
  rq.free = false;
  rq.locked = false;
  // The orbit measured in the chosen column alone: the others' exact peaks are not needed.
  analysis::ClockJob one = job;
  one.codes = {codes[static_cast<std::size_t>(column)]};
  rq.marker = 0;
  if (!rq.integration.jacobian) rq.integration.jacobian = analysis::clockJacobian();
  PhaseSensitivityResult out;
  out.column = column;
  out.orbit = analysis::analyseOrbit(one, rq);
  const analysis::ColumnSummary& c = out.orbit.columns[0];
  if (std::isnan(c.phase))
    throw std::runtime_error(analysis::format(
        "Output column %g (code %g) does not vary along the entrained orbit: it has no peak "
        "whose phase could move.",
        column + 1.0, c.code));
  out.phase = c.phase;

  context::SimulationContext own;
  const context::ContextBinding bind(own);
  analysis::useClock(job.params, job.ld, one.codes);
  analysis::Integration in = rq.integration;
  const double inf = std::numeric_limits<double>::infinity();
  in.breakpoints = surroundings::jumpTimes(-inf, inf);
  PeakShiftProblem p;
  p.f = analysis::clockRhs();
  p.jacobian = rq.integration.jacobian;
  p.dfdp = [](double t, const Vector& y) { return parameterDerivatives(t, y); };
  p.dfdpColumn = [](double t, const Vector& y, int k) { return parameterDerivative(k, t, y); };
  p.output = [](double t, const Vector& y, int k, double dp) {
    if (k < 0 || dp == 0) return analysis::outputsAt(t, y)[0];
    const double value = parameter(k);
    setParameter(k, value + dp);
    const double v = analysis::outputsAt(t, y)[0];
    setParameter(k, value);
    return v;
  };
  p.scales.resize(model::kNumParams);
  for (int k = 0; k < model::kNumParams; ++k) p.scales[k] = parameter(k) != 0 ? parameter(k) : 1;
  PeakShift s;
  try {
    s = peakShift(p, out.orbit.orbit, out.orbit.orbit.t0 + c.peak.time, in);
  } catch (const std::exception& e) {
    throw std::runtime_error(
        analysis::format("The phase sensitivities of output column %g (code %g, peak at ZT "
                         "%.4g) are refused: ",
                         column + 1.0, c.code, c.phase) +
        e.what());
  }
  out.curvature = s.curvature;
  out.conditioning = s.conditioning;
  for (int k = 0; k < model::kNumParams; ++k) {
    PhaseSensitivity q;
    q.index = k;
    q.name = parameterName(k);
    q.value = parameter(k);
    q.dPhasedP = s.dtdp[k];
    q.relative = q.value * q.dPhasedP;
    out.parameters.push_back(q);
  }
  rankByMagnitude(out.parameters, [](const PhaseSensitivity& q) { return q.dPhasedP; });
  return out;
}

std::string phaseSensitivityCsv(const PhaseSensitivityResult& result) {
  std::string s = "param,name,value,dphase_dP,relative\n";
  char buf[160];
  for (const PhaseSensitivity& p : result.parameters) {
    std::snprintf(buf, sizeof buf, "%d,%s,%.15g,%.10g,%.10g\n", p.index + 1, p.name.c_str(),
                  p.value, p.dPhasedP, p.relative);
    s += buf;
  }
  return s;
}

std::string sensitivityCsv(const SensitivityResult& result) {
  std::string s = "param,name,value,dT_dP,relative\n";
  char buf[160];
  for (const ParameterSensitivity& p : result.parameters) {
    std::snprintf(buf, sizeof buf, "%d,%s,%.15g,%.10g,%.10g\n", p.index + 1, p.name.c_str(),
                  p.value, p.dTdP, p.relative);
    s += buf;
  }
  return s;
}

}  // namespace maps
