// The maps' pictures, drawn by gnuplot from the files the commands write: branch.png (period, or
// for an entrained orbit the largest multiplier's modulus, and the amplitude against the
// parameter, stable solid, unstable dashed, bifurcations marked) and
// jetlag.png (the phase per day after each shift, and an actogram of each transition).
#pragma once

#include <string>

#include "maps/clock_branch.h"
#include "maps/jetlag.h"

namespace app {

/// branch.png in `dir` from its branch.csv. Returns false, with the reason in *why when given,
/// when gnuplot is missing or fails.
bool plotBranch(const std::string& dir, const maps::ClockBranch& branch,
                std::string* why = nullptr);

/// jetlag.png in `dir`, with the actogram's samples written beside it as jetlag-actogram.tsv
/// (shift, day, hour since the lights-on at the shift, level; a block per shift). Returns false
/// like plotBranch.
bool plotJetlag(const std::string& dir, const maps::JetlagResult& result,
                std::string* why = nullptr);

}  // namespace app
