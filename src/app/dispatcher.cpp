// Mode dispatch and the argument-count guard.
#include "app/dispatcher.h"

#include <stdexcept>

#include "context/return_msg.h"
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
    throw std::runtime_error("The model name \"" + modelname +
                             "\" is not a plain file name: it must not contain a path "
                             "separator, since the model's files lie in the working directory.");
  }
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
    try {
      if (!modelname) throw std::runtime_error("The argument modelname is missing.");
      if (!tmax) throw std::runtime_error("The argument tmax is missing.");
      requirePlainName(*modelname);
      driver::run(*modelname, *tmax);
    } catch (const std::exception& e) {
      context::ReturnMsg(e.what());
    }
  } else if (chosen == "final") {
    try {
      if (!modelname) throw std::runtime_error("The argument modelname is missing.");
      driver::final(*modelname);
    } catch (const std::exception& e) {
      context::ReturnMsg(e.what());
    }
  }
  // Any other mode does nothing.
}

}  // namespace app
