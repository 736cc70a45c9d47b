// Light protocols as light-dark schedules: light-dark cycles of any period, photoperiod and
// light level, constant light or dark, skeleton photoperiods, light pulses, a phase shift of
// the cycle at a given day (jet lag: advances and delays) and repeated shift work. Each gives
// the step table that LD.txt holds: rows of a time from which a light level is in force, in
// ascending order, starting at 0 and reaching the schedule's end, so that a run of that length
// never runs past its last row.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "context/table.h"

namespace protocols {

/// A light-dark schedule: rows (time in hours, light level), times ascending, the first at 0,
/// the last at the schedule's end; the light of a row holds until the next row's time.
struct Schedule {
  std::vector<std::array<double, 2>> rows;

  /// The light in force at t (the last row at or before t; the first row before it).
  double lightAt(double t) const;
  /// The time of the last row: the end of the schedule.
  double end() const { return rows.empty() ? 0 : rows.back()[0]; }
  /// The rows as a two-column table (time, light), the shape of a job's light-dark schedule.
  context::Table table() const;
  /// The rows as LD.txt lines `time light`, numbers in the shortest form that reads back.
  std::string text() const;
};

/// A light-dark cycle: light `light` for `photoperiod` hours from each lights-on, `dark`
/// otherwise; lights-on at `lightsOn` + k * `period`.
struct Cycle {
  double period = 24;  ///< the T-cycle's period (h)
  double photoperiod = 12;
  double light = 1;
  double dark = 0;
  double lightsOn = 0;  ///< the time of a lights-on (h)
};

/// The cycle from 0 to `hours`.
Schedule lightDark(const Cycle& cycle, double hours);

/// Constant light (or dark, at 0) from 0 to `hours`.
Schedule constantLight(double light, double hours);

/// A skeleton photoperiod: instead of the whole photoperiod, a pulse of `pulseHours` at its
/// start and one at its end, dark between.
Schedule skeleton(const Cycle& cycle, double pulseHours, double hours);

/// Jet lag: the cycle until the start of day `day` (time day * period), then the cycle moved
/// by `shiftHours`: an advance (lights on earlier) when positive, a delay when negative.
Schedule phaseShift(const Cycle& cycle, double shiftHours, double day, double hours);

/// Repeated shift work: from day `firstDay` on, blocks of `workDays` days on the cycle moved by
/// `shiftHours` (a delay when negative, as for advances above), then `restDays` days on the
/// cycle itself, repeated to the end.
Schedule shiftWork(const Cycle& cycle, double shiftHours, int workDays, int restDays,
                   double firstDay, double hours);

/// A light pulse: light `light` from `start` for `hours` hours.
struct Pulse {
  double start = 0;
  double hours = 1;
  double light = 1;
};

/// The schedule with the pulses laid over it, in order (a later pulse over an earlier one).
Schedule withPulses(const Schedule& schedule, const std::vector<Pulse>& pulses);

/// The kinds of protocol, by the names `vantik schedule` and scan designs give them.
enum class Kind { LightDark, Constant, Skeleton, JetLag, ShiftWork };

/// The kind of a name (ld, constant, skeleton, jetlag, shiftwork), or nothing.
std::optional<Kind> kindNamed(const std::string& name);
/// The name of a kind.
const char* kindName(Kind kind);

/// A protocol as its options: the kind, its cycle and the options of the kinds that take them
/// (defaults as `vantik schedule` has them), and pulses laid over it.
struct Protocol {
  Kind kind = Kind::LightDark;
  Cycle cycle;                ///< every kind but constant (which takes only cycle.light)
  double skeletonHours = 1;   ///< skeleton: the length of each pulse
  double shiftHours = 0;      ///< jetlag, shiftwork
  double shiftDay = 0;        ///< jetlag: the day of the shift; shiftwork: the first work day
  int workDays = 5;           ///< shiftwork
  int restDays = 2;           ///< shiftwork
  std::vector<Pulse> pulses;  ///< laid over the schedule, in order
};

/// The protocol's schedule from 0 to `hours` (later when a pulse ends after it).
Schedule build(const Protocol& protocol, double hours);

}  // namespace protocols
