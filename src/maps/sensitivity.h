// The free-running period's sensitivity to every parameter in one pass over the orbit: with the
// phase response Z (Z . f = 1) along the orbit gamma, a change dP of a parameter moves the phase
// at the rate Z . df/dP dP, so dT/dP = -(integral over one period of Z . df/dP dt).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "analysis/clock.h"
#include "analysis/orbit_analysis.h"

namespace maps {

using analysis::Vector;

/// -integral over one period of Z . g(t, gamma(t)) dt from the phase response's samples (its
/// times equally spaced over one period, the last one period after the first): the periodic
/// trapezoidal rule, which converges faster than any power of the spacing for a smooth orbit.
double periodDerivative(const analysis::PhaseResponse& pr,
                        const std::function<Vector(double t, const Vector& y)>& dfdp);

struct ParameterSensitivity {
  int index = 0;  ///< from 0
  std::string name;
  double value = 0;
  double dTdP = 0;      ///< h per unit of the parameter
  double relative = 0;  ///< (P / T) dT/dP: the period's relative change per relative change of P
};

struct SensitivityResult {
  analysis::OrbitAnalysis orbit;
  std::vector<ParameterSensitivity> parameters;  ///< sorted by decreasing |relative|, then |dT/dP|
  double normError = 0;                          ///< largest |Z . f - 1| along the orbit
  double periodicError = 0;                      ///< the adjoint's periodicity error, relative
};

/// The sensitivities of the free-running period (the request's orbit.free is forced) to every
/// parameter of the job. Throws like analysis::analyseOrbit, and when the adjoint is not
/// periodic to 1e-6 (its numbers would not stand).
SensitivityResult periodSensitivities(const analysis::ClockJob& job,
                                      const analysis::OrbitRequest& request);

/// sensitivity.csv: param, name, value, dT_dP, relative; one row per parameter in the result's
/// order.
std::string sensitivityCsv(const SensitivityResult& result);

}  // namespace maps
