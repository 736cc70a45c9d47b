// Options shared by the analysis subcommands (orbit, prc): the light, the transient, the
// integration method and tolerances, the samples per period.
#pragma once

#include <CLI/CLI.hpp>
#include <algorithm>
#include <stdexcept>
#include <string>

#include "analysis/budget.h"
#include "analysis/orbit_analysis.h"
#include "model/names.h"

namespace app {

struct AnalysisArgs {
  double light = 0;
  int cycles = 30;
  std::string method;
  double relt = 1e-10;
  double abst = 1e-12;
  double bvpRelt = 1e-8;
  int samples = 2400;
  std::string marker = "1";  ///< an output column (from 1), or an output code by name or O<c>
  bool transientGiven = false;
  std::string jacobian;  ///< "differences", "exact", or empty: exact
};

/// Whether the method steps implicitly (its iteration matrix takes df/dy).
inline bool implicitAnalysisMethod(const std::string& m) {
  return m != "ode45" && m != "ode23" && m != "ode113";
}

inline void addAnalysisOptions(CLI::App& cmd, AnalysisArgs& a) {
  cmd.add_option("--light", a.light, "Constant light level of a free-running orbit")
      ->capture_default_str();
  cmd.add_option("--transient", a.cycles,
                 "Cycles run forward before the orbit search (entrained: 5 to the schedule's "
                 "cycles less one; free: 10 or more, of 24 h)")
      ->capture_default_str()
      ->check(CLI::Range(1, 100000))
      ->each([&a](const std::string&) { a.transientGiven = true; });
  cmd.add_option("--method", a.method, "Integration method (default: the job's solver, or ode45)");
  cmd.add_option("--relt", a.relt, "Relative tolerance of the orbit's integrations")
      ->capture_default_str()
      ->check(CLI::Range(1e-14, 1e-3));
  cmd.add_option("--abst", a.abst, "Absolute tolerance of the orbit's integrations")
      ->capture_default_str()
      ->check(CLI::Range(1e-16, 1e-3));
  cmd.add_option("--bvp-relt", a.bvpRelt,
                 "Residual tolerance of the collocation that finds the free-running orbit")
      ->capture_default_str()
      ->check(CLI::Range(1e-12, 1e-2));
  cmd.add_option("--marker", a.marker,
                 "Output column whose peak is CT 0 of the free-running orbit: its number (from "
                 "1), or its output code by name or as O<c>")
      ->capture_default_str();
  cmd.add_option("--jacobian", a.jacobian,
                 "df/dy of the collocation, the variational equations, the adjoint and the "
                 "implicit methods: exact (the model's own derivatives, the default) or "
                 "differences")
      ->check(CLI::IsMember({"differences", "exact"}));
  cmd.add_option("--samples", a.samples, "Points per period of the orbit table")
      ->capture_default_str()
      ->check(CLI::Range(8, 1000000));
  cmd.footer(
      "Budgets: every stage (the forward run, each Newton iteration, the check of the orbit, its "
      "sampling, each simulated pulse) may evaluate the model at most " +
      std::to_string(static_cast<int>(analysis::kEvaluationsPerHour)) +
      " times per model hour it integrates at RelTol 1e-6 (the forward run at the looser of "
      "--relt and 1e-8, and at no time more than its hours so far and one day), growing as "
      "RelTol^(-1/4) for tighter tolerances, 8 times more with an "
      "implicit method and n + 1 times more for the variational equations of n states; the "
      "collocation 200 Newton steps over its cap of 3000 mesh points. Newton shooting stops "
      "after 12 iterations. A stage past its budget is refused with its name and the likely "
      "reason.");
}

/// The output column (from 0) a --marker text names: a column number from 1, or an output
/// code (by name or O<c>) that the job's .ops file lists. Throws naming the text otherwise.
inline int markerColumn(const std::string& text, const analysis::ClockJob& job) {
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
    const long k = text.size() > 9 ? 0 : std::stol(text);
    if (k < 1) throw std::runtime_error("--marker " + text + ": columns count from 1.");
    return static_cast<int>(k - 1);
  }
  const model::Names names = model::Names::forFolder(job.folder, job.model);
  const int code = names.findOutput(text);
  if (code == 0)
    throw std::runtime_error("--marker " + text +
                             ": neither a column number nor the name of an output code.");
  const auto at = std::find(job.codes.begin(), job.codes.end(), static_cast<double>(code));
  if (at == job.codes.end())
    throw std::runtime_error("--marker " + text + ": output code " + std::to_string(code) +
                             " is not among the codes of the job's " + job.model + ".ops.");
  return static_cast<int>(at - job.codes.begin());
}

inline analysis::OrbitRequest orbitRequest(const AnalysisArgs& a, const analysis::ClockJob& job) {
  analysis::OrbitRequest rq;
  rq.light = a.light;
  rq.transientCycles = a.cycles;
  rq.transientGiven = a.transientGiven;
  rq.integration.method =
      !a.method.empty() ? a.method
                        : (job.method.empty() || job.method == "bvp4c" ? "ode45" : job.method);
  rq.integration.relTol = a.relt;
  rq.integration.absTol = a.abst;
  // The exact Jacobian unless told otherwise: differences cost 46 evaluations per Jacobian, and
  // their variational columns and trivial multiplier are less accurate.
  if (a.jacobian != "differences") rq.integration.jacobian = analysis::clockJacobian();
  rq.integration.jacobianPattern = analysis::clockJacobianPattern();
  rq.samples = a.samples;
  rq.collocationTol = a.bvpRelt;
  rq.marker = markerColumn(a.marker, job);
  return rq;
}

}  // namespace app
