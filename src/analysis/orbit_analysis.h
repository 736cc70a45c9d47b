// The clock's periodic orbits as a user asks for them: the free-running orbit under constant
// light or the orbit entrained by the job's light-dark schedule, after a forward run long
// enough for the transients to decay; their period, Floquet multipliers and the per-column
// peaks, troughs, means, amplitudes and phases; and the phase response curves to light, from
// the adjoint and from simulated pulses.
#pragma once

#include <complex>
#include <optional>
#include <vector>

#include "analysis/clock.h"
#include "analysis/periodic.h"
#include "analysis/rhythm.h"

namespace analysis {

struct OrbitRequest {
  bool free = false;             ///< free-running under constant light; else entrained by LD.txt
  double light = 0;              ///< the constant light level of a free run
  int transientCycles = 30;      ///< cycles run forward before the orbit search
  bool transientGiven = false;   ///< asked for: refused, not cut, past what the schedule holds
  bool locked = false;           ///< entrained: search the p-cycle orbit of a locked rhythm too
  Integration integration;       ///< the orbit's integrations
  double collocationTol = 1e-8;  ///< free: RelTol of the collocation (AbsTol 1e-2 of it)
  int samples = 2400;            ///< points per period of the orbit table
  int marker = 0;                ///< free: the output column (from 0) whose peak is CT 0
};

/// The measures of one output column along the orbit.
struct ColumnSummary {
  double code = 0;
  Extremum peak, trough;  ///< times since the orbit's start (the marker or lights-on)
  double mean = 0;
  double amplitude = 0;  ///< half the peak-to-trough difference
  double phase = 0;      ///< entrained: ZT of the peak; free: CT of the peak (CT 0 = marker);
                         ///< NaN, like the peak and trough times, for a constant column
};

struct OrbitAnalysis {
  bool free = false;
  double light = 0;
  double period = 0;       ///< free: by Newton shooting; entrained: the schedule's (times repeat)
  double periodError = 0;  ///< free: the shooting period's error estimate; else 0
  double periodShooting = 0;          ///< free: by Newton shooting (the same as period)
  double periodCollocation = 0;       ///< free: by collocation, the check on the shooting
  double periodCollocationError = 0;  ///< free: the collocation's estimate (its mesh halved)
  int repeat = 1;               ///< entrained: schedule cycles in the orbit (more when locked)
  int clockCycles = 1;          ///< entrained: clock cycles in the orbit
  int transientCycles = 0;      ///< cycles run forward before the search
  double closure = 0;           ///< |y(T) - y(0)| relative, of an independent run over the orbit
  double closureTolerance = 0;  ///< the largest closure accepted
  bool stable = false;          ///< every multiplier (but the trivial one) inside the unit circle
  int meshPoints = 0;           ///< free: points of the collocation's final mesh
  int marker = 0;               ///< free: the output column (from 0) whose peak is CT 0
  Orbit orbit;                  ///< starts at the marker (free) or at a lights-on time (entrained)
  std::vector<std::complex<double>> multipliers;
  std::optional<double> trivialDistance;  ///< free: distance of the nearest multiplier from 1
  std::vector<double> times;              ///< orbit table: times since the orbit's start
  std::vector<Vector> states;
  std::vector<Vector> outputs;
  std::vector<ColumnSummary> columns;
};

/// Finds and measures the orbit the request names. The marker of the free orbit (CT 0) is the
/// peak of the request's marker column (output column 1 by default). The entrained search first
/// classifies the forward run by its state at lights-on and refuses a rhythm that is not
/// entrained 1:1 (a locked one unless request.locked); the free search refuses a run that does
/// not oscillate or has not settled on one cycle. An orbit is returned only after an
/// independent run over one period closes it. Every stage runs within an evaluation budget
/// (budget.h). Runs on a simulation context of its own, so calls may run on threads at once.
/// Throws naming the fault: a job at rest, a schedule that is not periodic, a rhythm not
/// entrained, a search that does not converge, a stage past its budget.
OrbitAnalysis analyseOrbit(const ClockJob& job, const OrbitRequest& request);

struct PrcRequest {
  OrbitRequest orbit;  ///< orbit.free is forced; orbit.light is the background light
  double pulseHours = 1;
  double pulseLight = 1;  ///< the light during a pulse
  int phases = 24;
  int cycles = 10;       ///< cycles after the pulse before the marker is read
  unsigned threads = 0;  ///< worker threads of the direct PRC; 0 for every core
};

/// One pulse phase of the phase response curves.
struct PrcPoint {
  double ct = 0;           ///< circadian time of the pulse start (CT 0 = marker, 24 a period)
  double time = 0;         ///< the same as hours since the marker
  double iprc = 0;         ///< light iPRC at the pulse start: h of advance per light unit-hour
  double iprcShift = 0;    ///< the shift the iPRC predicts for the pulse (h, advance positive)
  double directShift = 0;  ///< the shift measured by simulating the pulse (h)
  double newPhase = 0;     ///< CT of the pulse start after the shift (phase transition curve)
  double markerTime = 0;   ///< when the marker column peaks after the pulse (h since CT 0)
};

struct PrcResult {
  OrbitAnalysis orbit;
  std::vector<PrcPoint> points;
  int type = 1;          ///< 1 or 0: winding number of the phase transition curve
  double normError = 0;  ///< largest |Z . f - 1| along the orbit
  double periodicError = 0;
};

/// The iPRC and the direct PRC of the free-running orbit.
PrcResult phaseResponseCurves(const ClockJob& job, const PrcRequest& request);

}  // namespace analysis
