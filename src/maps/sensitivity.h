// The free-running period's sensitivity to every parameter in one pass over the orbit: with the
// phase response Z (Z . f = 1) along the orbit gamma, a change dP of a parameter moves the phase
// at the rate Z . df/dP dP, so dT/dP = -(integral over one period of Z . df/dP dt).
//
// The entrained orbit's phase sensitivity: the schedule fixes the period, so a change dP moves
// the orbit itself, by the periodic solution dy of dy' = A(t) dy + df/dP (A = df/dy along the
// orbit): (I - M) dy(s) = integral over one period of Phi(s + T, r) df/dP(r) dr, M the monodromy
// matrix from s. The peak time t* of an output h, where h' = 0, moves by
// dt* = -(d/dP of h'(t*)) / h''(t*).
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

/// A forced T-periodic system whose periodic orbit's peak shift is sought, for any f.
struct PeakShiftProblem {
  analysis::Rhs f;
  solvers::JacobianFcn jacobian;                                    ///< df/dy at (t, y), exact
  std::function<analysis::Matrix(double t, const Vector& y)> dfdp;  ///< df/dP: n by m
  /// df/dP_k alone, for an implicit method's pass (column by column); optional: else a column
  /// of dfdp.
  std::function<Vector(double t, const Vector& y, int k)> dfdpColumn;
  /// The output h at (t, y) with parameter k (from 0) moved by dp; k < 0 moves none.
  std::function<double(double t, const Vector& y, int k, double dp)> output;
  /// The change of each of the m parameters that the orbit's response is integrated for (the
  /// parameter's value, or 1 for one at zero), so that every column has the orbit's own scale.
  Vector scales;
};

struct PeakShift {
  Vector dtdp;              ///< dt*/dP_k, h per unit of parameter k
  analysis::Matrix dy;      ///< the orbit's response at the peak, n by m, per unit of each P_k
  double peak = 0;          ///< t* (the time given, moved by a period when the pass needs it)
  double curvature = 0;     ///< h''(t*), per h^2
  double conditioning = 0;  ///< smallest singular value of I - M over max(1, its largest)
  double step = 0;          ///< the spacing of the difference stencil around t*, h
};

/// The shift of the peak of h at time `peak` of the T-periodic orbit `orbit` (its t0, period and
/// y0), to every parameter: one pass over a period, from half a period before the peak, of the
/// state, its variational matrix and the inhomogeneous responses to all m parameters at once
/// (with an implicit method one column at a time beside the state); the periodic response from
/// (I - M); d/dP of h' and h'' from a five-point stencil around t* whose points end integration
/// steps. integration.breakpoints must hold every jump of f over two periods from t0. Throws when
/// the peak lies on a jump of f (a corner, not a smooth peak), when h is not curved at t* (a flat
/// top), or when a multiplier lies at 1 (no unique periodic response).
PeakShift peakShift(const PeakShiftProblem& problem, const analysis::Orbit& orbit, double peak,
                    const analysis::Integration& integration);

struct PhaseSensitivity {
  int index = 0;  ///< from 0
  std::string name;
  double value = 0;
  double dPhasedP = 0;  ///< h per unit of the parameter
  double relative = 0;  ///< P dphase/dP: h per relative change of P
};

struct PhaseSensitivityResult {
  analysis::OrbitAnalysis orbit;             ///< entrained, from lights-on; the chosen column only
  int column = 0;                            ///< the output column (from 0) whose peak is the phase
  double phase = 0;                          ///< ZT of its peak, h
  double curvature = 0;                      ///< the output's second derivative at its peak
  double conditioning = 0;                   ///< of I - M, as PeakShift::conditioning
  std::vector<PhaseSensitivity> parameters;  ///< by decreasing |relative|, then |dphase/dP|
};

/// The sensitivities of the phase of entrainment (ZT of the peak of output column `column`, from
/// 0) to every parameter of the job. The orbit is the one analysis::analyseOrbit finds under the
/// job's schedule (request.free and request.locked are cleared), so a run that is not entrained
/// 1:1 is refused with its class; throws like peakShift, and naming a column the job lacks or
/// one that does not vary along the orbit.
PhaseSensitivityResult phaseSensitivities(const analysis::ClockJob& job,
                                          const analysis::OrbitRequest& request, int column);

/// sensitivity.csv of the entrained orbit: param, name, value, dphase_dP, relative.
std::string phaseSensitivityCsv(const PhaseSensitivityResult& result);

}  // namespace maps
