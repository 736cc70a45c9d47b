// The free-running period's sensitivities to the parameters from the adjoint.
#include "maps/sensitivity.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "context/simulation_context.h"
#include "maps/parameters.h"
#include "model/layout.h"

namespace maps {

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
  std::stable_sort(out.parameters.begin(), out.parameters.end(),
                   [](const ParameterSensitivity& a, const ParameterSensitivity& b) {
                     const double ra = std::abs(a.relative), rb = std::abs(b.relative);
                     if (ra != rb) return ra > rb;
                     return std::abs(a.dTdP) > std::abs(b.dTdP);
                   });
  return out;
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
