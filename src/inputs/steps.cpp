// The file steps of the run sequence: each opens its files, reads them whole, closes them,
// hands the text to its parser and stores the result in the context. A file is deleted only
// after it has been read whole, closed and parsed, so a failing step leaves it in place; the
// model's own files (.ops, .pmpt, .stpt) are never deleted.
#include "inputs/steps.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "context/simulation_context.h"
#include "inputs/readers.h"

namespace inputs {

namespace {

namespace fs = std::filesystem;

bool present(const std::string& name) {
  std::error_code ec;
  return fs::exists(name, ec);
}

/// Reads a file whole. Only regular files are read: a directory, a device or a pipe under an
/// input's name could never be read to its end.
std::string readWhole(const std::string& name) {
  std::error_code ec;
  if (present(name) && !fs::is_regular_file(name, ec)) {
    throw std::runtime_error(name + " could not be read: it is not a regular file.");
  }
  std::FILE* f = std::fopen(name.c_str(), "r");
  if (!f) {
    throw std::runtime_error(name + " could not be opened for reading: " + std::strerror(errno) +
                             ".");
  }
  std::string text;
  char buf[1 << 16];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (failed) throw std::runtime_error(name + " could not be read: " + std::strerror(err) + ".");
  return text;
}

/// Reads a file the run cannot do without and whose absence the front end expects to be
/// reported in the reader's own words.
std::string readRequired(const std::string& name) {
  if (!present(name)) throw std::runtime_error("File not found.");
  return readWhole(name);
}

void deleteInput(const std::string& name) {
  // A file left behind would be read again by the next run as if it were new.
  if (std::remove(name.c_str()) != 0) {
    throw std::runtime_error(name + " was read but could not be deleted: " + std::strerror(errno) +
                             ".");
  }
}

}  // namespace

RunSettings settingsStep(const std::string& tmaxText, double& tmax) {
  auto& c = context::ctx();
  c.ENVFILE.reset();
  const Settings s = parseSettings(readRequired("Settings.txt"));
  if (s.envFile) c.ENVFILE = s.envFile;
  deleteInput("Settings.txt");
  tmax = textToNumber(tmaxText);
  return s.run;
}

std::vector<double> modelFilesStep(const std::string& modelname) {
  auto& c = context::ctx();
  const std::string ops = modelname + ".ops";
  c.OPREQUIRED = parseOps(readRequired(ops), ops);
  c.PARAM_VALS = parseNumbers(readWhole("Params.txt"));
  deleteInput("Params.txt");
  std::vector<double> states = parseNumbers(readWhole("States.txt"));
  deleteInput("States.txt");
  return states;
}

void environmentStep() {
  auto& c = context::ctx();
  if (present("LD.txt")) {
    LightDark ld = parseLightDark(readWhole("LD.txt"));
    c.LD_DEF = std::move(ld.table);
    deleteInput("LD.txt");
    c.HAS_LD = ld.valueCount;
  } else {
    c.HAS_LD = 0;
  }
  if (present("Temp.txt")) {
    c.TEMP_DEF = parseTemperature(readWhole("Temp.txt"));
    deleteInput("Temp.txt");
    c.HAS_TEMP = 1;
  } else {
    c.HAS_TEMP = 0;
  }
  if (present("Vern.txt")) {
    c.VERN_VALS = parseVern(readWhole("Vern.txt"));
    deleteInput("Vern.txt");
    c.HAS_VERN = 1;
  } else {
    c.HAS_VERN = 0;
  }
}

Timespans perturbationStep(const std::string& modelname, double tmax, std::size_t numStates) {
  auto& c = context::ctx();
  c.PARAM_PET.clear();
  c.PETURBED_PARAMS.clear();
  const std::string pmpt = modelname + ".pmpt";
  if (present(pmpt)) {
    c.PARAM_PET = parseParamPerturbations(readWhole(pmpt), pmpt, c.PARAM_VALS.size());
    c.PETURBED_PARAMS = perturbedParams(c.PARAM_PET);
  }
  c.STATE_PET.clear();
  const std::string stpt = modelname + ".stpt";
  if (present(stpt)) c.STATE_PET = parseStatePerturbations(readWhole(stpt), stpt, numStates);
  return cutTimespans(c.STATE_PET, tmax);
}

}  // namespace inputs
