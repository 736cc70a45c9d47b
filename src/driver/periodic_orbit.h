// The periodic-orbit search: reads the Time.txt and Data.txt of an earlier run as a seed,
// poses y(first time) = y(last time) as a two-point boundary-value problem for the clock model,
// solves it with bvp4c and leaves the orbit found, or the seed itself, in TIME_POINTS and
// RESULTS, with a one-line outcome in ReturnMsg.txt.
#pragma once

#include <string>
#include <string_view>

#include "solvers/types.h"

namespace driver {

/// The outcome lines of the search.
inline constexpr std::string_view kOrbitFound = "Limit cycle found successfully!";
inline constexpr std::string_view kOrbitNotConverged = "BVS does not converge! Using seed instead.";
inline constexpr std::string_view kOrbitNotFound = "Limit cycle not found! Using seed instead.";

/// The periodicity condition: res = ya - yb.
void bc(const solvers::Vector& ya, const solvers::Vector& yb, solvers::Vector& res);

/// Its derivatives: dya = I and dyb = -I, of the size of OPREQUIRED.
void bcjac(const solvers::Vector& ya, const solvers::Vector& yb, solvers::Matrix& dya,
           solvers::Matrix& dyb);

/// Runs the search in the working directory with the mesh cap text NMax of the settings.
/// Reads and deletes Time.txt and Data.txt (throwing when one is missing or malformed), merges
/// seed rows of equal times, solves with the jump times of the light-dark schedule and of the
/// parameter perturbations as fixed mesh points, reports the outcome in ReturnMsg.txt, and
/// replaces TIME_POINTS and RESULTS whole with the orbit, or with the seed (as read) when the
/// method failed or warned.
void periodicOrbitSearch(const std::string& NMax);

}  // namespace driver
