// The analysis's outputs as text, and their atomic writing.
#include "analysis/report.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "context/atomic_file.h"

namespace analysis {

namespace {

// Twelve significant digits, so 1/3 becomes 0.333333333333. NaN is caught first because printf may
// put a sign before it; an infinity still goes through snprintf.
std::string num(double x) {
  if (std::isnan(x)) return "nan";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.12g", x);
  return buf;
}

// Here digits counts decimals, not significant digits: fixed(2.5, 3) gives 2.500. The reports show
// a missing value as "-", while num writes "nan" in the tables.
std::string fixed(double x, int digits) {
  if (std::isnan(x)) return "-";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, x);
  return buf;
}

// Integers and flags passed by the callers arrive as doubles, and %.12g prints whole values
// without a decimal point, so a count of 3 appears as "3".
void line(std::string& out, const std::string& measure, double value) {
  out += measure + "\t" + num(value) + "\n";
}

/// A period to the last digits that double precision gives.
void preciseLine(std::string& out, const std::string& measure, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", value);
  out += measure + "\t" + buf + "\n";
}

/// A CSV number: the shortest form that reads back the same, NaN for a missing value.
std::string csvNum(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-Inf" : "Inf";
  char buf[32];
  // to_chars writes no terminating zero, so the string must be built from the end pointer it
  // returns. The longest shortest-form double takes 24 characters, so the 32 suffice.
  const auto r = std::to_chars(buf, buf + sizeof buf, x);
  return std::string(buf, r.ptr);
}

/// One CSV row of a header and its values.
struct CsvRow {
  std::string header, row;
  void add(const std::string& name, double value) {
    // The comma goes into both strings in the same call, which keeps names and values aligned:
    // adding a = 1 and then b = NaN gives "a,b" over "1,NaN". Names are not quoted, so they must
    // hold no comma.
    if (!header.empty()) {
      header.push_back(',');
      row.push_back(',');
    }
    header += name;
    row += csvNum(value);
  }
};

// Keeps the order of a.columns, so that index c in the names made from these codes belongs to
// a.columns[c]. The callers index by that.
std::vector<double> columnCodes(const OrbitAnalysis& a) {
  std::vector<double> codes;
  for (const ColumnSummary& s : a.columns) codes.push_back(s.code);
  return codes;
}

}  // namespace

std::string orbitSummaryTsv(const OrbitAnalysis& a) {
  std::string out = "measure\tvalue\n";
  line(out, "free_running", a.free ? 1 : 0);
  // Measures that do not apply to this kind of orbit are left out of the TSV altogether, so its
  // rows differ between free and entrained orbits; the CSV keeps them as NaN.
  if (a.free) line(out, "light", a.light);
  preciseLine(out, "period", a.period);
  line(out, "period_error", a.periodError);
  if (a.free) {
    preciseLine(out, "period_shooting", a.periodShooting);
    preciseLine(out, "period_collocation", a.periodCollocation);
    line(out, "period_collocation_error", a.periodCollocationError);
    line(out, "collocation_mesh_points", a.meshPoints);
  } else {
    line(out, "schedule_cycles", a.repeat);
    line(out, "clock_cycles", a.clockCycles);
  }
  line(out, "transient_cycles", a.transientCycles);
  line(out, "closure", a.closure);
  line(out, "stable", a.stable ? 1 : 0);
  line(out, "orbit_start", a.orbit.t0);
  // The marker is a zero-based index; adding 1 makes it agree with the column_1, column_2 prefixes
  // written below.
  if (a.free) line(out, "marker_column", a.marker + 1);
  line(out, "newton_iterations", a.orbit.iterations);
  if (a.trivialDistance) line(out, "trivial_multiplier_distance", *a.trivialDistance);
  for (std::size_t k = 0; k < a.multipliers.size(); ++k) {
    const std::string m = "multiplier_" + std::to_string(k + 1);
    // Each multiplier takes two rows, the imaginary one even when it is zero: 0.5-0.2i in first
    // place gives multiplier_1_re 0.5 and multiplier_1_im -0.2.
    line(out, m + "_re", a.multipliers[k].real());
    line(out, m + "_im", a.multipliers[k].imag());
  }
  for (std::size_t c = 0; c < a.columns.size(); ++c) {
    const ColumnSummary& s = a.columns[c];
    const std::string p = "column_" + std::to_string(c + 1) + "_";
    line(out, p + "code", s.code);
    line(out, p + "peak", s.peak.value);
    line(out, p + "peak_time", s.peak.time);
    line(out, p + "trough", s.trough.value);
    line(out, p + "trough_time", s.trough.time);
    line(out, p + "mean", s.mean);
    line(out, p + "amplitude", s.amplitude);
    // The same field is written under a name that tells its clock: circadian time for a free
    // orbit, zeitgeber time for an entrained one.
    line(out, p + (a.free ? "phase_ct" : "phase_zt"), s.phase);
  }
  return out;
}

// Every field before the multipliers is added unconditionally, with NaN for those that do not
// apply, so their positions are the same for both kinds of orbit. Only the number of multiplier
// columns depends on the data.
std::string orbitSummaryCsv(const OrbitAnalysis& a, const model::Names& names) {
  const double nan = std::nan("");
  CsvRow r;
  r.add("free_running", a.free ? 1 : 0);
  r.add("light", a.free ? a.light : nan);
  r.add("period", a.period);
  r.add("period_error", a.periodError);
  r.add("period_shooting", a.free ? a.periodShooting : nan);
  r.add("period_collocation", a.free ? a.periodCollocation : nan);
  r.add("period_collocation_error", a.free ? a.periodCollocationError : nan);
  r.add("collocation_mesh_points", a.free ? a.meshPoints : nan);
  r.add("schedule_cycles", a.free ? nan : a.repeat);
  r.add("clock_cycles", a.free ? nan : a.clockCycles);
  r.add("transient_cycles", a.transientCycles);
  r.add("closure", a.closure);
  r.add("closure_tolerance", a.closureTolerance);
  r.add("stable", a.stable ? 1 : 0);
  r.add("orbit_start", a.orbit.t0);
  r.add("marker_column", a.free ? a.marker + 1 : nan);
  r.add("newton_iterations", a.orbit.iterations);
  r.add("trivial_multiplier_distance", a.trivialDistance ? *a.trivialDistance : nan);
  for (std::size_t k = 0; k < a.multipliers.size(); ++k) {
    const std::string m = "multiplier_" + std::to_string(k + 1);
    r.add(m + "_re", a.multipliers[k].real());
    r.add(m + "_im", a.multipliers[k].imag());
  }
  // The marker's name: text, so outside the numeric row builder.
  std::string marker = "NaN";
  // An entrained orbit, or a marker outside the columns, leaves the text "NaN", so the name list
  // is never indexed out of range.
  if (a.free && a.marker >= 0 && static_cast<std::size_t>(a.marker) < a.columns.size())
    marker = names.outputColumns(columnCodes(a))[static_cast<std::size_t>(a.marker)];
  // The marker is joined by hand after the multipliers, so it is the last column. The leading
  // comma is right because the row already holds fields by now.
  return r.header + ",marker\n" + r.row + "," + marker + "\n";
}

std::string orbitColumnsCsv(const OrbitAnalysis& a, const model::Names& names) {
  const double nan = std::nan("");
  const std::vector<std::string> cols = names.outputColumns(columnCodes(a));
  std::string out =
      "column,name,code,peak,peak_time,trough,trough_time,mean,amplitude,phase_ct,phase_zt\n";
  for (std::size_t c = 0; c < a.columns.size(); ++c) {
    const ColumnSummary& s = a.columns[c];
    out += std::to_string(c + 1) + "," + cols[c];
    // The order must match the header written above. The phase fills one of the last two cells:
    // 3.5 ends the row as "3.5,NaN" for a free orbit and "NaN,3.5" for an entrained one.
    for (double x : {s.code, s.peak.value, s.peak.time, s.trough.value, s.trough.time, s.mean,
                     s.amplitude, a.free ? s.phase : nan, a.free ? nan : s.phase}) {
      out.push_back(',');
      out += csvNum(x);
    }
    out += "\n";
  }
  return out;
}

std::string orbitTableTsv(const OrbitAnalysis& a, const model::Names& names) {
  std::string out = "time";
  for (const std::string& name : names.outputColumns(columnCodes(a))) out += "\t" + name;
  out += "\n";
  // Needs an entry in a.outputs for every time. The width of a row comes from that entry, so its
  // length must equal the number of columns for the header to fit.
  for (std::size_t k = 0; k < a.times.size(); ++k) {
    out += num(a.times[k]);
    for (Eigen::Index c = 0; c < a.outputs[k].size(); ++c) {
      out += '\t';
      out += num(a.outputs[k][c]);
    }
    out += "\n";
  }
  return out;
}

std::string orbitReport(const OrbitAnalysis& a, const model::Names& names) {
  std::string out;
  // Three openings: free, entrained one to one, or locked over several schedule cycles. In the
  // last, a.period spans all of them, so dividing by a.repeat gives back the schedule's own: 48 h
  // over 2 cycles is a 24 h schedule.
  if (a.free)
    out += "Free-running orbit at constant light " + num(a.light) + ": period " +
           fixed(a.period, 11) + " h by shooting (error estimate " + num(a.periodError) +
           " h; by collocation " + fixed(a.periodCollocation, 9) + " h, its error estimate " +
           num(a.periodCollocationError) + " h).\n";
  else if (a.repeat == 1)
    out += "Orbit entrained 1:1 by the " + num(a.period) +
           " h light-dark schedule (its state at lights-on repeats every cycle after " +
           std::to_string(a.transientCycles) + "), from lights-on at " + num(a.orbit.t0) + " h.\n";
  else
    out += "Orbit locked to the " + num(a.period / a.repeat) +
           " h light-dark schedule: it repeats every " + num(a.period) + " h (" +
           std::to_string(a.repeat) + " schedule cycles, " + std::to_string(a.clockCycles) +
           " clock cycles), from lights-on at " + num(a.orbit.t0) + " h.\n";
  out += "An independent run over one period from its start closes it to " + num(a.closure) +
         " (relative; at most " + num(a.closureTolerance) + " accepted).\n";
  out += "Floquet multipliers (largest moduli):";
  // Prints the first four at most without sorting, so the heading's "largest moduli" relies on the
  // order in which a.multipliers arrives.
  for (std::size_t k = 0; k < a.multipliers.size() && k < 4; ++k) {
    const auto mu = a.multipliers[k];
    out += ' ';
    out += fixed(mu.real(), 6);
    // A real multiplier is printed without an imaginary part. Otherwise the sign is written apart
    // from the magnitude, giving for example 0.500000-0.200000i.
    if (mu.imag() != 0) {
      out += mu.imag() > 0 ? '+' : '-';
      out += fixed(std::abs(mu.imag()), 6);
      out += 'i';
    }
  }
  out += "\n";
  if (a.trivialDistance)
    out += "Trivial multiplier's distance from 1: " + num(*a.trivialDistance) + ".\n";
  // The largest multiplier but the trivial one (of a free orbit, the one nearest 1).
  double second = 0;
  // An entrained orbit has no trivial multiplier to leave out, so it starts as already skipped and
  // every modulus counts.
  bool skipped = !a.free;
  for (const auto& mu : a.multipliers) {
    // The exact comparison relies on trivialDistance being the very double that this expression
    // gives for one of the multipliers. Only the first match is passed over: with 0.75 and 0.4 and
    // a distance of 0.25, 0.75 is skipped and second becomes 0.4.
    if (!skipped && a.trivialDistance && std::abs(std::abs(mu - 1.0) - *a.trivialDistance) == 0) {
      skipped = true;
      continue;
    }
    second = std::max(second, std::abs(mu));
  }
  // The wording follows a.stable alone; second only supplies the figure, and stays 0 when no
  // multiplier is left to count.
  out += a.stable ? "The orbit is stable: a perturbation shrinks by " + fixed(second, 4) +
                        " per cycle (the largest multiplier's modulus).\n"
                  : "The orbit is unstable: a perturbation grows by " + fixed(second, 4) +
                        " per cycle (the largest multiplier's modulus).\n";
  out += a.free ? "column\tname\tcode\tpeak CT\tpeak\ttrough\tmean\tamplitude\n"
                : "column\tname\tcode\tpeak ZT\tpeak\ttrough\tmean\tamplitude\n";
  const std::vector<std::string> cols = names.outputColumns(columnCodes(a));
  for (std::size_t c = 0; c < a.columns.size(); ++c) {
    const ColumnSummary& s = a.columns[c];
    // Columns are numbered from 1 as in the other outputs, and a NaN phase or level shows as "-"
    // through fixed.
    out += std::to_string(c + 1) + "\t" + cols[c] + "\t" + num(s.code) + "\t" + fixed(s.phase, 3) +
           "\t" + fixed(s.peak.value, 5) + "\t" + fixed(s.trough.value, 5) + "\t" +
           fixed(s.mean, 5) + "\t" + fixed(s.amplitude, 5) + "\n";
  }
  return out;
}

// Rows keep the order of r.points, and a missing value appears as "nan".
std::string prcTableTsv(const PrcResult& r) {
  std::string out = "ct\ttime_h\tiprc\tiprc_shift_h\tdirect_shift_h\tnew_phase_ct\n";
  for (const PrcPoint& p : r.points)
    out += num(p.ct) + "\t" + num(p.time) + "\t" + num(p.iprc) + "\t" + num(p.iprcShift) + "\t" +
           num(p.directShift) + "\t" + num(p.newPhase) + "\n";
  return out;
}

std::string prcReport(const PrcResult& r, const model::Names& names) {
  // Both extremes start at the first point, so r.points must not be empty. The strict comparisons
  // below keep the earliest point among equals.
  const PrcPoint* adv = &r.points[0];
  const PrcPoint* del = &r.points[0];
  double diff = 0, peak = 0;
  for (const PrcPoint& p : r.points) {
    if (p.directShift > adv->directShift) adv = &p;
    if (p.directShift < del->directShift) del = &p;
    // The largest gap between the two shifts at the same pulse, whichever is greater. std::max
    // keeps its first argument when the second is NaN, so a missing shift leaves diff and peak as
    // they were.
    diff = std::max(diff, std::abs(p.directShift - p.iprcShift));
    peak = std::max(peak, std::abs(p.iprcShift));
  }
  // r.orbit.marker indexes the names without a check here, unlike in orbitSummaryCsv, so it must
  // be a valid column.
  std::string out =
      "Phase response to light of the free-running orbit (period " + fixed(r.orbit.period, 4) +
      " h, CT 0 at the peak of " +
      names.outputColumns(columnCodes(r.orbit))[static_cast<std::size_t>(r.orbit.marker)] +
      "): type " + std::to_string(r.type) + ".\n";
  // Advances are positive and delays negative, so the delay's sign is turned for printing: a shift
  // of -1.2 h reads as a delay of 1.2000 h.
  out += "Largest advance " + fixed(adv->directShift, 4) + " h at CT " + fixed(adv->ct, 2) +
         ", largest delay " + fixed(-del->directShift, 4) + " h at CT " + fixed(del->ct, 2) + ".\n";
  // The percentage is relative to the iPRC's largest absolute shift: 0.02 h against 1.6 h gives
  // 1.25%. With no shift at all it is set to 0 to avoid dividing by zero.
  out += "iPRC against the simulated pulses: largest difference " + num(diff) + " h (" +
         fixed(peak > 0 ? 100 * diff / peak : 0, 2) + "% of the iPRC's largest shift).\n";
  return out;
}

void writeFilesAtomically(const std::filesystem::path& dir,
                          const std::vector<std::pair<std::string, std::string>>& files) {
  std::error_code ec;
  // The error_code overload does not throw, so a path that cannot be examined ends in the same
  // message as one that is no directory. The folder is not created here.
  if (!std::filesystem::is_directory(dir, ec))
    throw std::runtime_error("The output folder " + dir.string() + " is not a directory.");
  // Every file complete on the disk under its temporary name before the first is renamed; a
  // failure before then removes the temporaries and changes nothing.
  std::vector<std::unique_ptr<context::AtomicFile>> out;
  for (const auto& [name, content] : files) {
    // Held by pointer, so the AtomicFile objects stay where they are while the vector grows, and
    // all of them live until the function ends.
    out.push_back(std::make_unique<context::AtomicFile>((dir / name).string()));
    out.back()->write(content);
    out.back()->finish();
  }
  // Files are published in the order given, and only the last call gets true: for three files the
  // flags are false, false, true. An empty list publishes nothing.
  for (std::size_t k = 0; k < out.size(); ++k) out[k]->publish(k + 1 == out.size());
}

}  // namespace analysis
