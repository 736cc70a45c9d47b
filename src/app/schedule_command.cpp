// `vantik schedule`: a light protocol written as LD.txt lines on standard output.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>

#include "app/commands.h"
#include "inputs/steps.h"
#include "protocols/light.h"

namespace app {

// Turns command line values into a light schedule and prints its text, without reading a job
// folder. Most options write straight into a Protocol inside a shared Args, which the callback
// keeps alive after this function returns. The callback then settles what needs more work, namely
// the length, the pulses and the kind, and passes the protocol to protocols::build. Printing is
// the last step, so a refused length or pulse leaves no partial schedule on standard output.
void addScheduleCommand(CLI::App& app) {
  struct Args {
    std::string kind;
    protocols::Protocol protocol;  // every option but the kind, the length and the pulses
    double hours = 0;
    double days = 0;
    std::vector<std::string> pulses;
  };
  auto args = std::make_shared<Args>();
  CLI::App* cmd = app.add_subcommand(
      "schedule",
      "Writes a light protocol as LD.txt lines (time light) on standard output: ld (a T-cycle "
      "with a photoperiod), constant (constant light or, at --light 0, dark), skeleton (a "
      "pulse at the start and end of each photoperiod), jetlag (the cycle shifted by --shift-h "
      "from day --shift-day: advances positive, delays negative), shiftwork (blocks of "
      "--work-days shifted days and --rest-days normal ones); --pulse adds pulses to any.");
  cmd->add_option("KIND", args->kind, "ld, constant, skeleton, jetlag or shiftwork")
      ->required()
      ->check(CLI::IsMember({"ld", "constant", "skeleton", "jetlag", "shiftwork"}));
  // capture_default_str reads the bound field at this moment, so the initial values of Protocol
  // are the defaults that the help shows.
  cmd->add_option("--T", args->protocol.cycle.period, "Period of the cycle (h)")
      ->capture_default_str();
  cmd->add_option("--photoperiod", args->protocol.cycle.photoperiod, "Hours of light per cycle")
      ->capture_default_str();
  cmd->add_option("--light", args->protocol.cycle.light, "Light level in the light")
      ->capture_default_str();
  cmd->add_option("--dark", args->protocol.cycle.dark, "Light level in the dark")
      ->capture_default_str();
  cmd->add_option("--lights-on", args->protocol.cycle.lightsOn, "Time of a lights-on (h)")
      ->capture_default_str();
  auto* hours = cmd->add_option("--hours", args->hours, "Length of the schedule (h)");
  auto* days = cmd->add_option("--days", args->days, "Length of the schedule in periods");
  // Giving both is a parse error, so the callback can choose between them by looking at one count.
  hours->excludes(days);
  cmd->add_option("--pulse-hours", args->protocol.skeletonHours,
                  "skeleton: length of each pulse (h)")
      ->capture_default_str();
  cmd->add_option("--shift-h", args->protocol.shiftHours,
                  "jetlag, shiftwork: hours the cycle moves (advance positive, delay negative)")
      ->capture_default_str();
  cmd->add_option("--shift-day", args->protocol.shiftDay,
                  "jetlag: the day (in periods from 0) the shift takes effect; shiftwork: the "
                  "first work day")
      ->capture_default_str();
  cmd->add_option("--work-days", args->protocol.workDays, "shiftwork: shifted days per block")
      ->capture_default_str();
  cmd->add_option("--rest-days", args->protocol.restDays, "shiftwork: normal days per block")
      ->capture_default_str();
  cmd->add_option("--pulse", args->pulses, "START,HOURS,LIGHT: a light pulse; may be repeated");
  cmd->callback([args, hours, days] {
    // Checked by count, since both fields start at 0 and a length of 0 would look the same as none
    // given.
    if (hours->count() == 0 && days->count() == 0) {
      throw std::runtime_error("schedule: give its length with --hours H or --days N.");
    }
    // Days are counted in periods of the cycle, not in 24 h: --days 10 with --T 22 gives 220 h.
    const double length = hours->count() ? args->hours : args->days * args->protocol.cycle.period;
    for (const std::string& p : args->pulses) {
      std::vector<double> v;
      std::size_t pos = 0;
      // The test is <= so that a trailing comma still yields a last, empty field. For "14.5,1,1"
      // (8 characters) pos goes 0, 5, 7, 9 and the loop ends with three fields.
      while (pos <= p.size()) {
        // find returns npos when no comma is left; std::min turns that into the end of the text,
        // so the last field is cut there and pos moves past the end.
        const std::size_t comma = std::min(p.find(',', pos), p.size());
        v.push_back(inputs::textToNumber(std::string_view(p).substr(pos, comma - pos)));
        pos = comma + 1;
      }
      // A value differs from itself only when it is NaN, so this refuses a wrong number of fields
      // as well as a field that was read as NaN.
      if (v.size() != 3 || v[0] != v[0] || v[1] != v[1] || v[2] != v[2]) {
        throw std::runtime_error("--pulse " + p + ": give START,HOURS,LIGHT, e.g. 14.5,1,1.");
      }
      args->protocol.pulses.push_back({v[0], v[1], v[2]});
    }
    // The kind was checked against these names by the option's check.
    args->protocol.kind = *protocols::kindNamed(args->kind);
    const protocols::Schedule s = protocols::build(args->protocol, length);
    std::fputs(s.text().c_str(), stdout);
  });
}

}  // namespace app
