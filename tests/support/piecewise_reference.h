// The piecewise reference of a clock job: the trajectory integrated piece by piece between the
// light switches, each piece with the light of that piece held fixed, so that no evaluation of
// the right-hand side sees the other side of a switch. The committed files hold the state at
// every hour; the state at any other time is integrated from the hour before it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "solvers/types.h"
#include "support/clock_data.h"

namespace piecewise_reference {

/// The tight method and tolerances of the reference of a fixture (ode45 at RelTol 1e-13 on both:
/// of the methods tried it agreed best with itself at RelTol 1e-14).
struct Tight {
  std::string method;
  double relTol;
  double absTol;
  /// Whether every sample time ends a piece (the state there a step's end) or is read from the
  /// method's interpolant (cheaper where restarts are costly).
  bool landOnSamples = true;
};
Tight tightFor(const std::string& dir);

/// The tight method that integrates the reference from a committed hour to the times of a run:
/// ode113 at RelTol 1e-13 on the non-stiff job, ode15s at RelTol 1e-14 on the stiff one, both
/// from their interpolants (each agrees with tightFor's trajectory to about 0.01 and 0.13 units
/// of RelTol 1e-10, AbsTol 1e-12).
Tight measuringFor(const std::string& dir);

/// The times (ascending) at which the job's light changes.
std::vector<double> switchTimes(const clock_data::ClockJob& job);

/// Integrates the job from (t0, y0) to t1 > t0 piece by piece between the switches with the
/// tight method, calling sample(t, y) for every entry of `times` (ascending) in [t0, t1].
/// Returns the state at t1. Sets the context up for the job and leaves it so.
solvers::Vector integrate(const clock_data::ClockJob& job, const Tight& tight, double t0,
                          const solvers::Vector& y0, double t1, const std::vector<double>& times,
                          const std::function<void(double, const solvers::Vector&)>& sample);

/// The committed reference of a folder of tests/data: its times (0, 1, ..., 240) and states.
struct Hourly {
  std::vector<double> times;
  std::vector<solvers::Vector> states;
};
const Hourly& readHourly(const std::string& dir);

/// The reference states at the given times (ascending, within the committed range): each
/// integrated from the committed state at the latest whole hour before it.
std::vector<solvers::Vector> statesAt(const std::string& dir, const std::vector<double>& times,
                                      const Tight& tight);
inline std::vector<solvers::Vector> statesAt(const std::string& dir,
                                             const std::vector<double>& times) {
  return statesAt(dir, times, measuringFor(dir));
}

/// The error of a run in units of its tolerance: the largest |y - ref| / (absTol + relTol |ref|)
/// over states and the rows whose time is at most tMax.
double toleranceUnits(const std::vector<double>& times, const std::vector<solvers::Vector>& y,
                      const std::vector<solvers::Vector>& ref, double relTol, double absTol,
                      double tMax);

}  // namespace piecewise_reference
