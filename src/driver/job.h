// The simulation as a library: a job is a value holding everything a job folder holds, its
// result a value holding the tables the result files hold. Running a job touches no
// process-wide state and no file, so jobs may run side by side on several threads.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "context/simulation_context.h"
#include "context/table.h"
#include "driver/result_files.h"
#include "inputs/steps.h"

namespace driver {

struct Job {
  std::string model = "clock";  ///< the model's name: <model>.ops, .pmpt and .stpt
  inputs::RunSettings settings;
  std::optional<std::string> envFile;
  double tmax = 0;                  ///< simulated hours
  std::vector<double> outputCodes;  ///< of the .ops file
  std::vector<double> params;       ///< Params.txt
  std::vector<double> states;       ///< States.txt: the initial state
  double ldValues = 0;              ///< light-dark values per row; the schedule is used iff > 0
  context::Table ld;                ///< LD.txt: time, then ldValues columns
  bool hasTemp = false;
  context::Table temp;  ///< Temp.txt: time, temperature
  bool hasVern = false;
  std::vector<std::string> vern;  ///< Vern.txt's lines, each with its line end
  std::vector<context::ParamPerturbation> paramPerturbations;
  std::vector<context::StatePerturbation> statePerturbations;
  /// When > 0, the result keeps the state of every row recorded in the run's last
  /// keepStatesHours (t >= tmax - keepStatesHours) and the job itself, so that the extrema of
  /// the outputs can be located exactly afterwards (exactExtremumTime). No result file changes.
  double keepStatesHours = 0;
};

enum class Status { Ok, EarlyStop, Failed };

/// "ok", "early-stop" or "failed".
const char* statusName(Status s);

struct Result {
  Status status = Status::Failed;
  std::string message;  ///< empty for a run that reached its end
  /// Refused or stopped early by the memory budget of its result tables: with more memory (a
  /// larger share of a scan's) it would have run further.
  bool memoryLimited = false;
  // The result tables, row k at the k-th recorded time, as the result files hold them.
  context::Table time;                  ///< Time.txt
  context::Table data;                  ///< Data.txt: one column per output code
  context::Table ld;                    ///< LD.txt, when the job had a light-dark schedule
  context::Table temp;                  ///< Temp.txt, when the job had a temperature schedule
  context::Table params;                ///< ParamVals.txt's rows, when parameters were perturbed
  std::vector<double> perturbedParams;  ///< ParamVals.txt's first line
  bool hasLd = false;
  bool hasTemp = false;
  bool hasVern = false;
  std::vector<std::string> vern;   ///< Vern.txt
  NumberFormat format;             ///< the number form of the result files (digits=)
  std::vector<double> finalState;  ///< the state at the end of the integration
  double finalTime = 0;            ///< the last recorded time (NaN when nothing was recorded)
  // Kept when the job asks (Job::keepStatesHours): the state at rows firstStateRow on, and the
  // job that was run.
  std::size_t firstStateRow = 0;
  std::vector<std::vector<double>> states;
  std::shared_ptr<const Job> job;

  std::size_t rows() const { return time.rows(); }
};

/// Runs a job on a context of its own. Every failure becomes a Failed result with its
/// message; a run that stopped before its end is an EarlyStop with the tables up to there.
/// When cancel becomes true, the run stops at its next output point (an EarlyStop). The result
/// tables may take memoryShare (0 to 1) of the memory a run on its own may take.
Result runJob(const Job& job, const std::atomic<bool>* cancel = nullptr, double memoryShare = 1);

/// Fills the context's inputs from the job (parameters, schedules, perturbations, output codes)
/// as a run of it takes them.
void useJobInputs(context::SimulationContext& c, const Job& job);

/// The time of the peak (or trough) of output column `column` next to recorded row `row` of a
/// result that kept its states and job: the root of the output's rate of change along the flow
/// between the rows either side, integrated from the state at the row before with the job's own
/// method, tolerances and breakpoints, to 1e-11 h. Returns NaN when it cannot be located there:
/// no states kept for those rows, a row at an end of the run, a state perturbation between the
/// rows, no change of sign of the rate, or a short integration that fails.
double exactExtremumTime(const Result& r, std::size_t row, std::size_t column, bool peak);

/// Builds a job from a job folder, the way the file program reads it, without deleting or
/// changing anything there. The model is the one named, or the folder's only .ops file when
/// model is empty. Throws, naming the file and the place, when an input is missing or bad.
Job jobFromFolder(const std::filesystem::path& dir, const std::string& model, double tmax);

/// Writes the result files the file program would leave, into dir: Time.txt, Data.txt and
/// the others the job had, and ReturnMsg.txt when the run failed or stopped early.
void writeResultFiles(const Result& r, const std::filesystem::path& dir);

}  // namespace driver
