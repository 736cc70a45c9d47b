// Re-entrainment after a shift of the light-dark schedule (jet lag): from the entrained orbit,
// the schedule is moved at a lights-on by the shift's hours (+6 an advance: from that lights-on
// the schedule is the old one moved 6 h earlier, so the next lights-on comes 6 h early; -6 a
// delay), and the phase of an output's daily peak is read day by day against the new schedule.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "analysis/clock.h"
#include "analysis/orbit_analysis.h"

namespace maps {

/// The light-dark rows (time, values...) of a periodic schedule shifted at one of its
/// lights-on: the time is counted from that lights-on, the old schedule in force over
/// [from, 0) and the one moved `shift` hours earlier over [0, to]. `schedule` holds the job's
/// rows (at least two cycles, as analysis::lightSchedule reads them).
std::vector<std::vector<double>> shiftedSchedule(const std::vector<std::vector<double>>& schedule,
                                                 double shift, double from, double to);

/// The daily peaks of a sampled curve: the samples higher than every other one within
/// `halfWindow` on either side (those whose window the samples do not cover are left out),
/// each placed at the vertex of the parabola through it and its neighbours. Times ascending.
std::vector<analysis::Extremum> dailyPeaks(const std::vector<double>& times,
                                           const std::vector<double>& values, double halfWindow);

struct JetlagRequest {
  analysis::OrbitRequest orbit;  ///< orbit.free is ignored: the orbit is the entrained one
  std::vector<double> shifts;    ///< hours; positive an advance
  int column = 0;                ///< the output column (from 0) whose daily peak is read
  int days = 30;                 ///< days followed after the shift (1 to 120)
  double sampling = 0.02;        ///< h between the samples the peaks are found among
};

struct JetlagDay {
  int day = 0;           ///< 1 for the first schedule period after the shift, 0 the one before
  double peak = 0;       ///< the peak's time, h since the shift (NaN when the day has none)
  double phase = 0;      ///< ZT of the peak under the new schedule (the old one for day 0)
  double deviation = 0;  ///< phase less the entrained phase, in (-T/2, T/2]
};

struct JetlagTrace {
  double shift = 0;
  std::vector<JetlagDay> days;  ///< day 0 (before the shift) to request.days
  /// The first day from which every later day's peak lies within 1 h (0.25 h) of the entrained
  /// phase; empty when the last day followed is still outside.
  std::optional<int> within1h, within15min;
  /// The column over the run, every 0.1 h or so from two periods before the shift (h since the
  /// shift; for an actogram).
  std::vector<double> times, levels;
};

struct JetlagResult {
  double period = 0;          ///< the schedule's
  double entrainedPhase = 0;  ///< ZT of the column's peak on the entrained orbit
  int column = 0;
  std::vector<JetlagTrace> traces;  ///< one per shift, in the request's order
};

/// Follows each shift from the entrained orbit of the job. Throws naming the fault: no or a
/// non-periodic schedule, a column out of range or without a peak, a shift of a whole period.
JetlagResult jetlag(const analysis::ClockJob& job, const JetlagRequest& request);

/// jetlag.csv: day, then for each shift the peak's phase and its deviation side by side.
std::string jetlagCsv(const JetlagResult& result);

/// jetlag-summary.csv: one row per shift with the entrained phase and the re-entrainment days.
std::string jetlagSummaryCsv(const JetlagResult& result);

}  // namespace maps
