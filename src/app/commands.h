// The subcommands of the user program vantik. Each lives in its own file and registers itself
// on the program's command line with one call from vantik_main.cpp.
#pragma once

#include <atomic>
#include <stdexcept>
#include <string>

namespace CLI {
class App;
}

namespace app {

/// Ends the program with a status other than 1, its message on standard error.
class CommandExit : public std::runtime_error {
 public:
  CommandExit(int status, const std::string& message)
      : std::runtime_error(message), m_status(status) {}
  int status() const { return m_status; }

 private:
  int m_status;
};

/// Set by the first Ctrl-C (SIGINT) or SIGTERM; a second one ends the program at once.
const std::atomic<bool>& interruptFlag();

/// Catches SIGINT and SIGTERM into interruptFlag() for the life of the program.
void catchInterrupts();

/// `vantik scan`: a design of jobs on the worker pool, or on Slurm.
void addScanCommand(CLI::App& app);

/// `vantik orbit`: the free-running or entrained orbit, its period and multipliers.
void addOrbitCommand(CLI::App& app);

/// `vantik prc`: phase response curves to light, from the adjoint and from pulses.
void addPrcCommand(CLI::App& app);

/// `vantik rhythm`: rhythm measures of a finished run's result files.
void addRhythmCommand(CLI::App& app);

/// `vantik sensitivity`: the free-running period's sensitivity to every parameter.
void addSensitivityCommand(CLI::App& app);

/// `vantik jetlag`: re-entrainment after a shift of the light-dark schedule.
void addJetlagCommand(CLI::App& app);

/// `vantik continue`: the free-running orbit continued in one parameter.
void addContinueCommand(CLI::App& app);

/// `vantik entrainment`: the region of 1:1 entrainment and the phase of entrainment over it.
void addEntrainmentCommand(CLI::App& app);

/// `vantik describe`: the names and roles of states, parameters and output codes.
void addDescribeCommand(CLI::App& app);

/// `vantik run`: a job folder run without changing it, into a tidy CSV and run.json.
void addRunCommand(CLI::App& app);

/// `vantik schedule`: light-dark schedules (LD.txt) from light protocols.
void addScheduleCommand(CLI::App& app);

/// `vantik plot`: a picture of a `vantik run` output, or a double-plotted actogram.
void addPlotCommand(CLI::App& app);

/// The program's version.
const char* version();

}  // namespace app
