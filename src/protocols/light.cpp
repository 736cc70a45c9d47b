// Light protocols: each one a list of light intervals per cycle laid out over time, then merged
// into a step table with one row per change of the light.
#include "protocols/light.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace protocols {
namespace {

using Row = std::array<double, 2>;

// The shortest text that reads back as v.
std::string num(double v) {
  // The shortest round-trip text of a double takes at most 24 characters, so the buffer cannot run
  // out and the error code of to_chars is left unread.
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

void require(bool ok, const std::string& what) {
  if (!ok) throw std::invalid_argument("Light protocol: " + what);
}

// The largest number of cycles a schedule may hold: a million cycles of one hour are over a
// century, far past any run, while its table stays a few tens of megabytes.
constexpr double kMaxCycles = 1e6;

void checkCycle(const Cycle& c, double hours) {
  // Each finiteness test comes before the comparisons on the same value, so NaN and infinity are
  // refused here. A photoperiod of 0 (dark throughout) or equal to the period (light throughout)
  // passes.
  require(std::isfinite(c.period) && c.period > 0, "the period must be a number above 0 hours.");
  require(std::isfinite(c.photoperiod) && c.photoperiod >= 0 && c.photoperiod <= c.period,
          "the photoperiod must lie between 0 and the period (" + num(c.period) + " h).");
  require(std::isfinite(c.light) && std::isfinite(c.dark) && std::isfinite(c.lightsOn),
          "the light, dark and lights-on values must be numbers.");
  require(std::isfinite(hours) && hours > 0, "the schedule must last more than 0 hours.");
  // This ratio is also about how many times the loop over k in layCycle runs, so the limit bounds
  // time as well as memory.
  require(hours / c.period <= kMaxCycles,
          "the schedule would hold more than a million cycles; give a longer period or fewer "
          "hours.");
}

// Lays the light intervals [lightsOn + a, lightsOn + b) of each cycle over [from, to]: a row at
// `from` with the light in force there, then one row per switch up to `to` itself (a segment
// laid after this one from `to` on replaces that last row).
void layCycle(const Cycle& c, const std::vector<std::array<double, 2>>& intervals, double from,
              double to, std::vector<Row>& out) {
  if (!(to > from)) return;
  // Starts a cycle early, because light that came on before `from` may still be on there. With
  // period 24, photoperiod 20, lights-on at 6 and `from` 0, floor(-0.25) - 1 gives k0 = -2; the
  // cycle k = -1 then covers [-18, 2) and makes the row at 0 light.
  const auto k0 = static_cast<long long>(std::floor((from - c.lightsOn) / c.period)) - 1;
  double atFrom = c.dark;
  std::vector<Row> inside;
  for (long long k = k0;; ++k) {
    const double on = c.lightsOn + static_cast<double>(k) * c.period;
    // Interval offsets are never negative, so a cycle whose lights-on lies after `to` cannot add a
    // switch, nor can later ones.
    if (on > to) break;
    for (const auto& [a, b] : intervals) {
      const double s = on + a, e = on + b;
      if (!(e > s)) continue;
      // A switch exactly at `from` counts here and not in the strict tests below, so `from` gets
      // one row. An interval that ends at `from` no longer lights it.
      if (s <= from && from < e) atFrom = c.light;
      if (s > from && s <= to) inside.push_back({s, c.light});
      if (e > from && e <= to) inside.push_back({e, c.dark});
    }
  }
  // Stability matters when one interval ends as the next begins: dark was pushed first and light
  // second, and merge keeps the second. With photoperiod and period both 24, the pair at 24
  // becomes light, repeats the light before it and vanishes.
  std::stable_sort(inside.begin(), inside.end(),
                   [](const Row& x, const Row& y) { return x[0] < y[0]; });
  out.push_back({from, atFrom});
  out.insert(out.end(), inside.begin(), inside.end());
}

// Merges rows in time order: of rows with one time the last counts; a row that repeats the
// light before it goes; the end row at `hours` closes the table.
Schedule merge(std::vector<Row> rows, double hours) {
  // The sort must be stable: at a time shared by two segments, the row of the segment laid later
  // has to stay last to win.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& x, const Row& y) { return x[0] < y[0]; });
  Schedule s;
  for (const Row& r : rows) {
    if (r[0] > hours) break;
    if (!s.rows.empty() && s.rows.back()[0] == r[0]) {
      s.rows.pop_back();
    }
    // This compares with the row left after the pop, so a replacement that restores the earlier
    // light removes the switch altogether.
    if (s.rows.empty() || s.rows.back()[1] != r[1]) s.rows.push_back(r);
  }
  if (s.rows.empty()) throw std::logic_error("Light protocol: no rows were laid out.");
  // The closing row may repeat the light before it; without it, end() would give the time of the
  // last switch instead of `hours`.
  if (s.rows.back()[0] < hours) s.rows.push_back({hours, s.rows.back()[1]});
  return s;
}

std::vector<std::array<double, 2>> photoperiodOf(const Cycle& c) { return {{0, c.photoperiod}}; }

Cycle moved(Cycle c, double shiftHours) {
  c.lightsOn -= shiftHours;  // an advance brings every lights-on earlier
  return c;
}

}  // namespace

double Schedule::lightAt(double t) const {
  if (rows.empty()) throw std::logic_error("An empty light schedule has no light.");
  // Finds the first row later than t; the row before it is in force. At exactly a row's time the
  // new light already holds, and past the end the last light goes on.
  const auto it = std::upper_bound(rows.begin(), rows.end(), t,
                                   [](double x, const Row& r) { return x < r[0]; });
  return it == rows.begin() ? rows.front()[1] : (*(it - 1))[1];
}

context::Table Schedule::table() const {
  context::Table t(0, 2);
  for (const Row& r : rows) t.appendRow(r);
  return t;
}

std::string Schedule::text() const {
  std::string out;
  for (const Row& r : rows) {
    out += num(r[0]) + " " + num(r[1]) + "\n";
  }
  return out;
}

Schedule lightDark(const Cycle& cycle, double hours) {
  checkCycle(cycle, hours);
  std::vector<Row> rows;
  layCycle(cycle, photoperiodOf(cycle), 0, hours, rows);
  return merge(std::move(rows), hours);
}

Schedule constantLight(double light, double hours) {
  require(std::isfinite(light), "the light must be a number.");
  require(std::isfinite(hours) && hours > 0, "the schedule must last more than 0 hours.");
  return merge({{0, light}}, hours);
}

Schedule skeleton(const Cycle& cycle, double pulseHours, double hours) {
  checkCycle(cycle, hours);
  // The upper limit keeps the two pulses from overlapping, and a photoperiod of 0 fails it. A
  // photoperiod of 12 with pulses of 1 h gives the intervals [0, 1) and [11, 12).
  require(std::isfinite(pulseHours) && pulseHours > 0 && 2 * pulseHours <= cycle.photoperiod,
          "a skeleton's pulses must last more than 0 h and together no more than the "
          "photoperiod (" +
              num(cycle.photoperiod) + " h).");
  std::vector<Row> rows;
  layCycle(cycle, {{0, pulseHours}, {cycle.photoperiod - pulseHours, cycle.photoperiod}}, 0, hours,
           rows);
  return merge(std::move(rows), hours);
}

Schedule phaseShift(const Cycle& cycle, double shiftHours, double day, double hours) {
  checkCycle(cycle, hours);
  require(std::isfinite(shiftHours), "the shift must be a number of hours.");
  require(std::isfinite(day) && day >= 0, "the day of the shift must be 0 or later.");
  // A shift day past the end is capped at `hours`, which leaves the second segment empty and the
  // cycle unshifted; day 0 leaves the first one empty.
  const double at = std::min(day * cycle.period, hours);
  std::vector<Row> rows;
  layCycle(cycle, photoperiodOf(cycle), 0, at, rows);
  // The order of the two calls lets this segment's row at `at` win. For a 12:12 cycle of 24 h
  // delayed by 6 h on day 3, the first segment turns the light on at 72, this one sets dark there,
  // and lights-on comes at 78.
  layCycle(moved(cycle, shiftHours), photoperiodOf(cycle), at, hours, rows);
  return merge(std::move(rows), hours);
}

Schedule shiftWork(const Cycle& cycle, double shiftHours, int workDays, int restDays,
                   double firstDay, double hours) {
  checkCycle(cycle, hours);
  require(std::isfinite(shiftHours), "the shift must be a number of hours.");
  require(workDays >= 1 && restDays >= 0,
          "shift work needs 1 or more work days and 0 or more "
          "rest days per block.");
  require(std::isfinite(firstDay) && firstDay >= 0, "the first day must be 0 or later.");
  const Cycle work = moved(cycle, shiftHours);
  std::vector<Row> rows;
  const double start = std::min(firstDay * cycle.period, hours);
  layCycle(cycle, photoperiodOf(cycle), 0, start, rows);
  const int block = workDays + restDays;
  for (long long d = 0;; ++d) {
    // Multiplying from `start`, instead of adding a period each time, keeps rounding errors from
    // building up over many days.
    const double from = start + static_cast<double>(d) * cycle.period;
    if (from >= hours) break;
    const double to = std::min(from + cycle.period, hours);
    // With 5 work and 2 rest days, d = 0 to 4 work, 5 and 6 rest, and 7 begins the next block. The
    // check on workDays keeps the divisor from being 0.
    const bool working = d % block < workDays;
    // Days are cut at whole periods from `start`, not at lights-on, so a moved light interval that
    // crosses a cut is ended or continued by the next day's first row.
    layCycle(working ? work : cycle, photoperiodOf(cycle), from, to, rows);
  }
  return merge(std::move(rows), hours);
}

Schedule withPulses(const Schedule& schedule, const std::vector<Pulse>& pulses) {
  require(!schedule.rows.empty(), "pulses need a schedule to be laid over.");
  Schedule s = schedule;
  const double hours = s.end();
  for (const Pulse& p : pulses) {
    require(std::isfinite(p.start) && p.start >= 0 && std::isfinite(p.light),
            "a pulse starts at 0 h or later and has a light level.");
    require(std::isfinite(p.hours) && p.hours > 0, "a pulse lasts more than 0 hours.");
    const double end = p.start + p.hours;
    std::vector<Row> rows;
    for (const Row& r : s.rows) {
      // Rows at both edges go too, since the two rows pushed below take their place.
      if (r[0] < p.start || r[0] > end) rows.push_back(r);
    }
    rows.push_back({p.start, p.light});
    // Reads s before it is replaced, so a switch hidden under the pulse still takes effect at its
    // end. As s already holds the earlier pulses, a short pulse inside a longer one returns to the
    // longer one's light.
    rows.push_back({end, s.lightAt(end)});
    s = merge(std::move(rows), std::max(hours, end));
  }
  return s;
}

namespace {

struct KindName {
  Kind kind;
  const char* name;
};
// Both lookups below read this table, so they stay each other's inverse. A new kind needs a row
// here and a case in build.
constexpr KindName kKindNames[] = {{Kind::LightDark, "ld"},
                                   {Kind::Constant, "constant"},
                                   {Kind::Skeleton, "skeleton"},
                                   {Kind::JetLag, "jetlag"},
                                   {Kind::ShiftWork, "shiftwork"}};

}  // namespace

std::optional<Kind> kindNamed(const std::string& name) {
  for (const KindName& k : kKindNames) {
    if (name == k.name) return k.kind;
  }
  return std::nullopt;
}

const char* kindName(Kind kind) {
  for (const KindName& k : kKindNames) {
    if (kind == k.kind) return k.name;
  }
  return "?";
}

Schedule build(const Protocol& p, double hours) {
  Schedule s;
  switch (p.kind) {
    case Kind::LightDark:
      s = lightDark(p.cycle, hours);
      break;
    case Kind::Constant:
      // Only the light is passed on, so the other cycle values are neither used nor checked for
      // this kind.
      s = constantLight(p.cycle.light, hours);
      break;
    case Kind::Skeleton:
      s = skeleton(p.cycle, p.skeletonHours, hours);
      break;
    case Kind::JetLag:
      s = phaseShift(p.cycle, p.shiftHours, p.shiftDay, hours);
      break;
    case Kind::ShiftWork:
      s = shiftWork(p.cycle, p.shiftHours, p.workDays, p.restDays, p.shiftDay, hours);
      break;
  }
  return p.pulses.empty() ? s : withPulses(s, p.pulses);
}

}  // namespace protocols
