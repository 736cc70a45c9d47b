// Jobs as values: a run on a context of its own, a job read from a folder without touching it,
// and a result written as the file program's result files.
#include "driver/job.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "driver/result_files.h"
#include "driver/run.h"
#include "inputs/readers.h"

namespace driver {

namespace {

namespace fs = std::filesystem;

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Reads a regular file whole; a directory, device or pipe under an input's name is refused.
std::string readWhole(const fs::path& p) {
  std::error_code ec;
  if (!present(p)) throw std::runtime_error(p.string() + " is missing.");
  if (!fs::is_regular_file(p, ec)) {
    throw std::runtime_error(p.string() + " could not be read: it is not a regular file.");
  }
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) {
    throw std::runtime_error(p.string() +
                             " could not be opened for reading: " + std::strerror(errno) + ".");
  }
  std::string text;
  char buf[1 << 16];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (failed) {
    throw std::runtime_error(p.string() + " could not be read: " + std::strerror(err) + ".");
  }
  return text;
}

// The folder's only .ops file's model name.
std::string onlyModel(const fs::path& dir) {
  std::string found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() != ".ops") continue;
    if (!found.empty()) {
      throw std::runtime_error("The job folder " + dir.string() +
                               " holds more than one .ops file (" + found + ".ops and " +
                               e.path().filename().string() + "): name the model.");
    }
    found = e.path().stem().string();
  }
  if (ec) {
    throw std::runtime_error("The job folder " + dir.string() + " cannot be read: " + ec.message() +
                             ".");
  }
  if (found.empty()) {
    throw std::runtime_error("The job folder " + dir.string() +
                             " holds no .ops file naming the output codes.");
  }
  return found;
}

void writeText(const fs::path& p, const std::string& text) {
  std::FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) {
    throw std::runtime_error("Cannot write " + p.string() + ": " + std::strerror(errno) + ".");
  }
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !ok) {
    throw std::runtime_error("Cannot write " + p.string() + ": " + std::strerror(errno) + ".");
  }
}

}  // namespace

const char* statusName(Status s) {
  switch (s) {
    case Status::Ok:
      return "ok";
    case Status::EarlyStop:
      return "early-stop";
    case Status::Failed:
      break;
  }
  return "failed";
}

Result runJob(const Job& job, const std::atomic<bool>* cancel, double memoryShare) {
  Result r;
  r.finalTime = std::numeric_limits<double>::quiet_NaN();
  context::SimulationContext c;
  const context::ContextBinding binding(c);
  try {
    if (!std::isfinite(job.tmax)) {
      throw std::runtime_error("The duration is not a finite number of hours.");
    }
    if (job.settings.ODESolver && *job.settings.ODESolver == "bvp4c") {
      throw std::runtime_error(
          "The solver bvp4c searches a periodic orbit seeded by an earlier run's files; a job "
          "run as a value integrates forward with one of ode45, ode23, ode113, ode23s, ode23t, "
          "ode23tb, ode15s.");
    }
    c.ENVFILE = job.envFile;
    c.OPREQUIRED = job.outputCodes;
    c.PARAM_VALS = job.params;
    c.HAS_LD = job.ldValues;
    c.LD_DEF = job.ld;
    c.HAS_TEMP = job.hasTemp ? 1 : 0;
    c.TEMP_DEF = job.temp;
    c.HAS_VERN = job.hasVern ? 1 : 0;
    c.VERN_VALS = job.vern;
    c.PARAM_PET = job.paramPerturbations;
    c.PETURBED_PARAMS = inputs::perturbedParams(job.paramPerturbations);
    c.STATE_PET = job.statePerturbations;
    c.cancel = cancel;
    c.memoryShare = std::clamp(memoryShare, 0.0, 1.0);

    RunInput in;
    in.settings = job.settings;
    in.tmax = job.tmax;
    in.states = job.states;
    in.timespans = inputs::cutTimespans(job.statePerturbations, job.tmax);
    RunOutcome out = integrateRun(in);

    r.status = out.early.stopped ? Status::EarlyStop : Status::Ok;
    if (out.early.stopped) r.message = earlyStopMessage(out, in.timespans.size());
    r.finalState = std::move(out.finalState);
    if (!c.TIME_POINTS.empty()) r.finalTime = c.TIME_POINTS.at(c.TIME_POINTS.rows() - 1, 0);
    r.time = std::move(c.TIME_POINTS);
    r.data = std::move(c.RESULTS);
    r.hasLd = c.HAS_LD > 0;
    r.hasTemp = c.HAS_TEMP > 0;
    r.hasVern = c.HAS_VERN > 0;
    if (r.hasLd) r.ld = std::move(c.LD_CYCLE);
    if (r.hasTemp) r.temp = std::move(c.TEMP_CYCLE);
    if (r.hasVern) r.vern = std::move(c.VERN_VALS);
    r.perturbedParams = c.PETURBED_PARAMS;
    if (!r.perturbedParams.empty()) r.params = std::move(c.PARAMETERS);
  } catch (const std::exception& e) {
    r = Result{};
    r.finalTime = std::numeric_limits<double>::quiet_NaN();
    r.status = Status::Failed;
    r.message = e.what();
  }
  return r;
}

Job jobFromFolder(const fs::path& dir, const std::string& model, double tmax) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    throw std::runtime_error("The job folder " + dir.string() + " is not a directory.");
  }
  Job job;
  job.model = model.empty() ? onlyModel(dir) : model;
  if (job.model.find('/') != std::string::npos || job.model.find('\0') != std::string::npos) {
    throw std::runtime_error("The model name \"" + job.model + "\" is not a plain file name.");
  }
  job.tmax = tmax;
  // The parsers name the file and line; the folder is added in front.
  try {
    const inputs::Settings s = inputs::parseSettings(readWhole(dir / "Settings.txt"));
    job.settings = s.run;
    job.envFile = s.envFile;
    const std::string ops = job.model + ".ops";
    job.outputCodes = inputs::parseOps(readWhole(dir / ops), ops);
    job.params = inputs::parseNumbers(readWhole(dir / "Params.txt"));
    job.states = inputs::parseNumbers(readWhole(dir / "States.txt"));
    if (present(dir / "LD.txt")) {
      inputs::LightDark ld = inputs::parseLightDark(readWhole(dir / "LD.txt"));
      job.ld = std::move(ld.table);
      job.ldValues = ld.valueCount;
    }
    if (present(dir / "Temp.txt")) {
      job.temp = inputs::parseTemperature(readWhole(dir / "Temp.txt"));
      job.hasTemp = true;
    }
    if (present(dir / "Vern.txt")) {
      job.vern = inputs::parseVern(readWhole(dir / "Vern.txt"));
      job.hasVern = true;
    }
    const std::string pmpt = job.model + ".pmpt";
    if (present(dir / pmpt)) {
      job.paramPerturbations =
          inputs::parseParamPerturbations(readWhole(dir / pmpt), pmpt, job.params.size());
    }
    const std::string stpt = job.model + ".stpt";
    if (present(dir / stpt)) {
      job.statePerturbations =
          inputs::parseStatePerturbations(readWhole(dir / stpt), stpt, job.states.size());
    }
  } catch (const std::exception& e) {
    throw std::runtime_error("Job folder " + dir.string() + ": " + e.what());
  }
  return job;
}

void writeResultFiles(const Result& r, const fs::path& dir) {
  if (r.status == Status::Failed) {
    writeText(dir / "ReturnMsg.txt", r.message);
    return;
  }
  writeColumn((dir / "Time.txt").string(), r.time);
  writeMatrix((dir / "Data.txt").string(), r.data);
  if (r.hasLd) writeMatrix((dir / "LD.txt").string(), r.ld);
  if (r.hasTemp) writeColumn((dir / "Temp.txt").string(), r.temp);
  if (r.hasVern) writeLines((dir / "Vern.txt").string(), r.vern);
  if (!r.perturbedParams.empty()) {
    writeMatrix((dir / "ParamVals.txt").string(), r.params, &r.perturbedParams);
  }
  if (r.status == Status::EarlyStop) writeText(dir / "ReturnMsg.txt", r.message);
}

}  // namespace driver
