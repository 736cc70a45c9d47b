// The analysis's outputs as text: the orbit summary (measure<TAB>value), the orbit table, the
// phase response table, the rhythm table of a finished run, short human summaries, and the
// writing of several files so that either all of them appear complete or none changes.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "analysis/orbit_analysis.h"
#include "model/names.h"

namespace analysis {

/// orbit-summary.tsv: the header "measure\tvalue", then period, period_error, the multipliers'
/// real and imaginary parts, and per output column its code, peak, trough, mean, amplitude
/// and phase.
std::string orbitSummaryTsv(const OrbitAnalysis& a);

/// orbit-summary.csv: a header and one row of the orbit-wide figures, the same fields for a
/// free and an entrained orbit (NaN where a field does not apply), the multipliers last
/// (multiplier_<k>_re, multiplier_<k>_im); numbers in the shortest form that reads back the same.
std::string orbitSummaryCsv(const OrbitAnalysis& a, const model::Names& names = model::Names());

/// orbit-columns.csv: one row per output column (column, name, code, peak, peak_time, trough,
/// trough_time, mean, amplitude, phase_ct, phase_zt; the phase of the other kind NaN).
std::string orbitColumnsCsv(const OrbitAnalysis& a, const model::Names& names = model::Names());

/// orbit.tsv: "time" (hours since the orbit's start) then one column per output code, named.
std::string orbitTableTsv(const OrbitAnalysis& a, const model::Names& names = model::Names());

/// A few lines for a person: the orbit, its period, stability and phases.
std::string orbitReport(const OrbitAnalysis& a, const model::Names& names = model::Names());

/// prc.tsv: one row per pulse phase (ct, time_h, iprc, iprc_shift_h, direct_shift_h,
/// new_phase_ct).
std::string prcTableTsv(const PrcResult& r);

/// A few lines for a person: the PRC's type and extremes.
std::string prcReport(const PrcResult& r, const model::Names& names = model::Names());

/// Writes every (name, content) into dir: each whole to a temporary file first, then all
/// renamed into place, so a failure leaves no half-written file (temporaries are removed).
void writeFilesAtomically(const std::filesystem::path& dir,
                          const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace analysis
