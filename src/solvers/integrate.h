// The one loop over steps shared by the seven initial-value methods.
#pragma once

#include <memory>
#include <string_view>

#include "solvers/methods.h"
#include "solvers/stepper.h"

namespace solvers {

/// Integrates y' = f(t, y) over [t0, tEnd] (either direction) from y0 with the stepper, under
/// the output protocol: "init" at t0, then Refine - 1 interpolated points and the end of every
/// step, then "done". Before each report f was last evaluated at exactly the reported point.
/// Steps end on every breakpoint of opts.Breakpoints inside the span, evaluate f there as its
/// left limit, and the integration goes on from its right; the point on a breakpoint is reported
/// once, with f evaluated at exactly its time.
/// Refuses options that cannot work with a SolverError naming the option and its value. When
/// a step would fall below the smallest step, records a warning and returns what was done.
Result integrate(Stepper& stepper, const Rhs& f, double t0, double tEnd, const Vector& y0,
                 const Options& opts);

/// Looks the keyword up and integrates with that method; SolverError when it names none.
Result solve(std::string_view keyword, const Rhs& f, double t0, double tEnd, const Vector& y0,
             const Options& opts);

}  // namespace solvers
