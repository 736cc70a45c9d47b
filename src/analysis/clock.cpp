// The clock model as the analysis integrates it.
#include "analysis/clock.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "analysis/format.h"
#include "context/simulation_context.h"
#include "driver/job.h"
#include "model/equations.h"
#include "model/layout.h"
#include "model/pattern.h"

namespace analysis {

namespace {}  // namespace

// Turns a job folder into the clock's data, loads that data into the shared simulation context,
// and evaluates the model from there. Since the model functions take only time and state, useClock
// must run before them, and useConstantLight may then replace the light. The outputs and the light
// derivative are read through the same context, so calls that change it affect later evaluations.
// The schedule analysis stands apart: it works on the light rows alone and extracts their period
// or throws.
ClockJob readClockJob(const std::filesystem::path& folder) {
  const driver::Job job = driver::jobFromFolder(folder, "", 0);
  const auto where = [&](const std::string& file) { return (folder / file).string(); };
  if (!job.paramPerturbations.empty() || !job.statePerturbations.empty())
    throw std::runtime_error("The job in " + folder.string() + " has perturbations (" + job.model +
                             (job.paramPerturbations.empty() ? ".stpt" : ".pmpt") +
                             "): its orbits are those of the unperturbed clock, so remove them.");
  // Surplus parameters are accepted, whereas the state count must match exactly because kNumStates
  // numbers are mapped below.
  if (job.params.size() < static_cast<std::size_t>(model::kNumParams))
    throw std::runtime_error(where("Params.txt") + " holds " + std::to_string(job.params.size()) +
                             " numbers; the clock needs " + std::to_string(model::kNumParams) +
                             ".");
  if (job.states.size() != static_cast<std::size_t>(model::kNumStates))
    throw std::runtime_error(where("States.txt") + " holds " + std::to_string(job.states.size()) +
                             " numbers; the clock has " + std::to_string(model::kNumStates) +
                             " states.");
  ClockJob out;
  out.folder = folder;
  out.model = job.model;
  out.params = job.params;
  out.states = Eigen::Map<const Vector>(job.states.data(), model::kNumStates);
  out.codes = job.outputCodes;
  out.method = job.settings.ODESolver.value_or("");
  // Without light values, ld stays empty, which useClock and lightSchedule both take as having no
  // schedule.
  if (job.ldValues > 0)
    for (std::size_t r = 0; r < job.ld.rows(); ++r) {
      const auto row = job.ld.row(r);
      out.ld.emplace_back(row.begin(), row.end());
    }
  return out;
}

// Replaces the clock, light table and requested outputs together, and clears temperature and
// perturbation data so that nothing from a previous job remains in force.
void useClock(const std::vector<double>& params, const std::vector<std::vector<double>>& ld,
              const std::vector<double>& codes) {
  auto& c = context::ctx();
  c.ldCursor = 0;
  c.tempCursor = 0;
  c.PARAM_VALS = params;
  c.LD_DEF.reset(0, ld.empty() ? 2 : ld[0].size());
  for (const auto& row : ld) c.LD_DEF.appendRow(row);
  // One column is the time and the rest are light values, so rows of {time, light} give 1.
  c.HAS_LD = ld.empty() ? 0 : static_cast<double>(ld[0].size() - 1);
  c.HAS_TEMP = 0;
  c.TEMP_DEF.reset(0, 2);
  c.PARAM_PET.clear();
  c.PETURBED_PARAMS.clear();
  c.STATE_PET.clear();
  c.OPREQUIRED = codes;
  // One slot per output code; outputsAt returns a vector of this length.
  c.OUTPUT.assign(codes.size(), 0.0);
  c.P.clear();
  c.LD_VAL.clear();
  c.TEMP_VAL.reset();
}

// Overwrites the schedule with a single row at time 0 and keeps the parameters. Getting the
// schedule back takes another useClock call.
void useConstantLight(double light) {
  auto& c = context::ctx();
  c.LD_DEF.reset(0, 2);
  const double row[2] = {0, light};
  c.LD_DEF.appendRow(row);
  c.HAS_LD = 1;
}

// Captures nothing: the returned function uses whatever clock and light the context holds when it
// is called, not when it was created.
Rhs clockRhs() {
  return [](double t, const Vector& y, Vector& dydt) { model::derivatives(t, y, dydt); };
}

solvers::JacobianFcn clockJacobian() {
  return [](double t, const Vector& y, Matrix& J) { model::jacobian(t, y, J); };
}

const std::vector<std::pair<int, int>>& clockJacobianPattern() { return model::jacobianPattern(); }

Vector outputsAt(double t, const Vector& y) {
  Vector dydt(y.size());
  // Called for the outputs it leaves in the context; the derivative is discarded.
  model::equations(t, y, dydt);
  const auto& out = context::ctx().OUTPUT;
  return Eigen::Map<const Vector>(out.data(), static_cast<Eigen::Index>(out.size()));
}

// A forward difference with a light step of 1, hence no division; it is exact when the equations
// are linear in the light. The raised light goes first, so the context is left at constant
// `light`, not at the schedule that was loaded before.
Vector lightDerivative(const Vector& y, double light) {
  Vector hi(y.size()), lo(y.size());
  useConstantLight(light + 1);
  model::equations(0, y, hi);
  useConstantLight(light);
  model::equations(0, y, lo);
  return hi - lo;
}

// Reduces the rows to changes of light, collects the rises among them, takes the first two rises
// as the period and checks later full cycles against the first. Rows (0,1), (12,0), (24,1),
// (36,0), (48,1) give lights-on at 0, 24 and 48, so the period is 24, the first lights-on 0 and
// the last 48.
LightSchedule lightSchedule(const std::vector<std::vector<double>>& ld) {
  if (ld.empty())
    throw std::runtime_error(
        "The job has no light-dark schedule (LD.txt): an entrained orbit "
        "needs one; use --free for the free-running orbit.");
  // The switches of the step table: the times where the light in force changes.
  struct Switch {
    double time, light;
  };
  std::vector<Switch> sw{{ld[0][0], ld[0][1]}};
  for (const auto& row : ld) {
    // The first row meets itself here and changes nothing. Rows that repeat the current light add
    // no switch.
    if (row[0] == sw.back().time)
      sw.back().light = row[1];  // a later row at the same time is the one in force
    else if (row[1] != sw.back().light)
      sw.push_back({row[0], row[1]});
  }
  // A schedule that starts in the light starts with a lights-on.
  std::vector<std::size_t> on;
  // The first entry has no predecessor to rise from, so it is judged by whether the light drops
  // next.
  if (sw.size() > 1 && sw[0].light > sw[1].light) on.push_back(0);
  // Any increase counts as a lights-on, including one from a light above zero.
  for (std::size_t k = 1; k < sw.size(); ++k)
    if (sw[k].light > sw[k - 1].light) on.push_back(k);
  if (sw.size() == 1)
    throw std::runtime_error(format(
        "The light-dark schedule is not periodic: the light is constant at %g, so there is no "
        "schedule period; use --free for the free-running orbit.",
        sw[0].light));
  if (on.size() < 2)
    throw std::runtime_error(
        on.empty() ? std::string("The light-dark schedule is not periodic: the light never comes "
                                 "on, so there is no schedule period.")
                   : format("The light-dark schedule is not periodic: the light comes on only "
                            "once (at %g h), and two lights-on are needed to show its period.",
                            sw[on[0]].time));
  LightSchedule s;
  s.firstLightsOn = sw[on[0]].time;
  s.lastLightsOn = sw[on.back()].time;
  s.period = sw[on[1]].time - s.firstLightsOn;
  // Relative to the period: 2.4e-8 h for a 24 h cycle, enough to absorb rounding in the times.
  const double tol = 1e-9 * s.period;
  // Cycle 0 is the reference, and the stretch after the last lights-on is not compared because no
  // further rise closes it. With just two lights-on the loop does not run.
  for (std::size_t c = 1; c + 1 < on.size(); ++c) {
    const double start = sw[on[c]].time;
    if (std::abs(sw[on[c + 1]].time - start - s.period) > tol)
      throw std::runtime_error(
          format("The light-dark schedule is not periodic: the light comes on at %g h and %g h, ",
                 start, sw[on[c + 1]].time) +
          format("%g h apart, but the first cycle lasts %g h.", sw[on[c + 1]].time - start,
                 s.period));
    // The cycle's switches must repeat those of the first one, shifted by c periods.
    if (on[c + 1] - on[c] != on[1] - on[0])
      throw std::runtime_error(format(
          "The light-dark schedule is not periodic: the cycle from %g h switches the light a "
          "different number of times than the first one (from %g h).",
          start, s.firstLightsOn));
    // Equal switch counts, checked above, keep on[0] + k inside the first cycle. Times are
    // compared relative to each cycle's start, while light levels must match exactly.
    for (std::size_t k = 0; on[c] + k < on[c + 1]; ++k) {
      const Switch& a = sw[on[0] + k];
      const Switch& b = sw[on[c] + k];
      if (std::abs(b.time - start - (a.time - s.firstLightsOn)) > tol || b.light != a.light)
        throw std::runtime_error(
            format("The light-dark schedule is not periodic: the light becomes %g at %g h, ",
                   b.light, b.time) +
            format("where the first cycle, repeated every %g h, has it become %g ", s.period,
                   a.light) +
            format("at %g h.", a.time - s.firstLightsOn + start));
    }
  }
  return s;
}

}  // namespace analysis
