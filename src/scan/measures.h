// Summary measures of a finished run, one number per measure and output column, for the scan's
// result rows. Each measure is one entry of a table: a name and a function of the recorded
// times and one column of values.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/rhythm.h"
#include "driver/job.h"

namespace scan {

/// A measure of one recorded column: times t (ascending) and values v of the same length,
/// at least one row, and the recorded light (LD.txt's first column; empty without a
/// schedule). Returns NaN where the measure has no meaning.
using MeasureFn = double (*)(std::span<const double> t, std::span<const double> v,
                             std::span<const double> light);

/// A measure read off the rhythm of a column (measured once for all such measures).
using RhythmMeasureFn = double (*)(const analysis::Rhythm& r);

struct Measure {
  std::string_view name;
  std::string_view description;
  MeasureFn fn;
  RhythmMeasureFn fromRhythm = nullptr;  ///< set for the rhythm measures
};

/// The rhythm of one recorded column against the recorded light (its base period, ZT 0 and
/// last irregular event), as the rhythm measures take it.
analysis::Rhythm columnRhythm(std::span<const double> t, std::span<const double> v,
                              std::span<const double> light);

/// Every measure, in the order "all" lists them.
std::span<const Measure> measures();

/// Returns the measures named in a comma-separated list ("all" for every one), in list order.
/// Throws, naming the unknown name and the known ones.
std::vector<const Measure*> parseMeasures(std::string_view list);

/// The hours at the end of a run whose states the measures named need kept
/// (driver::Job::keepStatesHours) to locate peaks exactly: 0 when none does.
double statesHoursFor(const std::vector<const Measure*>& which);

/// Appends to out, for every output column j (in .ops order) and every measure m, the value of
/// m on column j of the result: NaN for every one when the result has no rows. When the result
/// kept its states and job (driver::Job::keepStatesHours), tpeak and the rhythm's last peak
/// (phase) are the times where the output's rate along the model's flow is zero.
void computeMeasures(const driver::Result& r, std::size_t columns,
                     const std::vector<const Measure*>& which, std::vector<double>& out);

}  // namespace scan
