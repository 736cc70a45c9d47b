// Mode dispatch and the argument-count guard.
#include "app/dispatcher.h"

#include <cstdio>
#include <new>
#include <stdexcept>

#include "app/run_lock.h"
#include "context/atomic_file.h"
#include "context/message.h"
#include "context/return_msg.h"
#include "context/simulation_context.h"
#include "context/stop_signal.h"
#include "driver/run.h"

namespace app {

namespace {

struct Declared {
  std::string_view name;
  int headLine;
  int inputs;
  int outputs;
};

// Every function of the program with the line of its head and its declared counts.
constexpr Declared kFunctions[] = {
    {"vantik_03_b", 1, 3, 0},
    {"run", 25, 2, 0},
    {"state_t", 304, 2, 1},
    {"param_t", 328, 1, 1},
    {"WriteData", 347, 3, 1},
    {"TEMP", 397, 1, 1},
    {"LD", 423, 1, 1},
    {"runSolver", 450, 4, 1},
    {"bcjac", 521, 2, 2},
    {"bc", 530, 2, 1},
    {"ReturnMsg", 536, 1, 0},
    {"equations", 543, 2, 1},
    {"DoCalculations", 765, 1, 0},
    {"final", 770, 1, 0},
};

const Declared& lookup(std::string_view function) {
  for (const auto& d : kFunctions) {
    if (d.name == function) return d;
  }
  throw std::invalid_argument("No function named " + std::string(function) + ".");
}

/// A plain file name has no directory part, so the model's files stay in the working directory.
void requirePlainName(const std::string& modelname) {
  if (modelname.find('/') != std::string::npos || modelname.find('\0') != std::string::npos) {
    throw std::runtime_error("The model name \"" + context::cut(modelname) +
                             "\" is not a plain file name: it must not contain a path "
                             "separator, since the model's files lie in the working directory.");
  }
}

// The failure's message, in plain words for an allocation failure that no stage named.
std::string messageOf(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e)) {
    return "The memory ran out. Use a larger maxStep, a smaller refine, a shorter duration, or "
           "run the job with more memory.";
  }
  return e.what();
}

// Writes the failure to ReturnMsg.txt, then shows it on standard error (the file first: the
// front end reads the file, and standard error may lead nowhere); when the report cannot be
// written, the failure and the reason go to standard error and the exit status says so.
void report(const std::exception& e) {
  const std::string msg = messageOf(e);
  std::string lost;
  try {
    context::ReturnMsg(msg);
  } catch (const std::exception& why) {
    lost = why.what();
  }
  std::fprintf(stderr, "%s\n", msg.c_str());
  if (!lost.empty()) throw ReportLost("The report ReturnMsg.txt could not be written: " + lost);
}

}  // namespace

std::string guardMessage(std::string_view function, GuardKind kind) {
  const Declared& d = lookup(function);
  std::string file =
      d.name == "vantik_03_b" ? std::string("vantik_03_b") : "vantik_03_b/" + std::string(d.name);
  const bool inputs = kind == GuardKind::Inputs;
  return "Run-time Error: File: " + file + " Line: " + std::to_string(d.headLine) +
         " Column: 1 The function \"" + file +
         "\" was called with more than the declared number of " + (inputs ? "inputs" : "outputs") +
         " (" + std::to_string(inputs ? d.inputs : d.outputs) + ").";
}

int declaredInputs(std::string_view function) { return lookup(function).inputs; }

void vantik_03_b(const Arg& modelname, const Arg& tmax, const Arg& mode) {
  const std::string chosen = mode ? *mode : std::string("run");
  if (chosen == "run") {
    // Before any file is touched; a second run refuses here, leaving the first run's files
    // (its report included) alone.
    const DirectoryLock lock;
    // Only the run that holds the lock may take away what a killed run left half written.
    context::removeStaleTemporaries();
    // A stop signal (app/interrupts.h) ends the integration at its next recorded step.
    context::ctx().cancel = &context::stopRequested();
    try {
      if (!modelname) throw std::runtime_error("The argument modelname is missing.");
      if (!tmax) throw std::runtime_error("The argument tmax is missing.");
      requirePlainName(*modelname);
      driver::run(*modelname, *tmax);
    } catch (const std::exception& e) {
      report(e);
    }
  } else if (chosen == "final") {
    try {
      if (!modelname) throw std::runtime_error("The argument modelname is missing.");
      driver::final(*modelname);
    } catch (const std::exception& e) {
      report(e);
    }
  }
  // Any other mode does nothing.
}

std::string usage() {
  return R"(Usage: vantik_03_b MODELNAME TMAX [MODE]
       vantik_03_b --help | --version

Simulates the circadian-clock model in the working directory, reading the job's input files
there and leaving the results beside them. Nothing is printed in the ordinary course: the
outcome is in the files.

Arguments:
  MODELNAME  the model's name, a plain file name: its files are MODELNAME.ops (the output
             codes to record) and optionally MODELNAME.pmpt (parameter perturbations) and
             MODELNAME.stpt (state perturbations); they are never deleted
  TMAX       the simulated duration in hours
  MODE       run (the default): integrate the model, or search a periodic orbit with
             solver=bvp4c; final: do nothing; any other mode does nothing

Inputs, each deleted once read:
  Settings.txt  solver=, relt=, abst=, maxStep=, refine= (and NMax= for bvp4c), envFile=
  Params.txt    the parameters;  States.txt  the initial state
  LD.txt        the light-dark schedule, lines "time light";  Temp.txt, Vern.txt optional
  Time.txt, Data.txt  the seed of a periodic-orbit search (solver=bvp4c)

Results, each written whole or not at all:
  Time.txt, Data.txt, LD.txt, and Temp.txt, Vern.txt, ParamVals.txt when the job had them
  ReturnMsg.txt  the report: while the run works it says that the run did not finish, and it
                 stays so if the run is killed; it is then replaced by the message when the
                 run fails or stops early (what went wrong and where), or by the outcome of a
                 periodic-orbit search; a successful run removes it
  The results of an earlier job are removed just before the new ones take their names, so
  the directory never shows files of two jobs side by side.

SIGTERM, SIGINT or SIGHUP stops the run at its next step: the files hold the rows up to there
and ReturnMsg.txt names the signal and the model time; a second signal ends it at once.

One run at a time per directory: a second run started meanwhile refuses at once.

Exit status:
  0  the outcome is in the working directory (a failure reported in ReturnMsg.txt included)
  1  ReturnMsg.txt could not be written, or the directory could not be locked; the message
     and the reason are on standard error
  2  the command line was refused (more than three arguments)
  3  another run is in progress in this directory
)";
}

std::string version() { return std::string("vantik_03_b ") + VANTIK_VERSION + "\n"; }

}  // namespace app
