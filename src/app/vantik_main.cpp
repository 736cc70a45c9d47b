// The user program vantik: subcommands over the simulation library. Failures are reported on
// standard error with a non-zero exit status.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>

#include "app/commands.h"

// Registers the subcommands on one CLI11 parser and then lets parse() drive everything: nothing is
// dispatched after it, so the chosen subcommand does its work inside that call, and its failures
// surface in the catch clauses, which turn them into the exit status.
int main(int argc, char** argv) {
  CLI::App program{
      "vantik: the circadian-clock model for its users: runs and plots of a job, light "
      "protocols, scans of many jobs (on this machine's cores or a Slurm cluster), periodic "
      "orbits, phase response curves, rhythm measures, and the maps: period sensitivities, jet "
      "lag, continuation of orbits with their bifurcations and the region of entrainment.",
      "vantik"};
  // A bare call without a subcommand thus becomes a parse error instead of a silent success.
  program.require_subcommand(1);
  program.set_help_all_flag("--help-all", "Print the help of every subcommand");
  program.set_version_flag("--version", app::version());

  // One line per subcommand.
  app::addScanCommand(program);
  app::addOrbitCommand(program);
  app::addPrcCommand(program);
  app::addRhythmCommand(program);
  app::addSensitivityCommand(program);
  app::addJetlagCommand(program);
  app::addContinueCommand(program);
  app::addEntrainmentCommand(program);
  app::addDescribeCommand(program);
  app::addRunCommand(program);
  app::addScheduleCommand(program);
  app::addPlotCommand(program);

  try {
    program.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version requests land here too, since CLI11 throws them as parse errors; exit()
    // prints their text and returns 0. This clause must stay ahead of the std::exception one,
    // which would also match.
    return program.exit(e);
  } catch (const app::CommandExit& e) {
    std::fprintf(stderr, "vantik: %s\n", e.what());
    return e.status();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vantik: %s\n", e.what());
    return 1;
  }
  return 0;
}
