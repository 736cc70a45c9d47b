// Scans on a Slurm cluster: the design cut into chunks and an array job script in a scan
// folder on shared storage, one array task per chunk running the worker pool on the cores
// Slurm gave it into its part file, and the parts merged into the one output in design order.
// The output is byte for byte the one the local pool writes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "scan/scan.h"

namespace scan {

struct SlurmOptions {
  std::filesystem::path scanDir;
  unsigned chunks = 0;      ///< array tasks; 0 for one per 50000 rows
  unsigned maxRunning = 0;  ///< most tasks running at once; 0 for no limit
  unsigned cpusPerTask = 1;
  std::vector<std::string> sbatchArgs;  ///< passed to sbatch as they are, after its own
  bool wait = false;                    ///< wait for the job to end
  /// The folder of sbatch, squeue, sacct, scontrol and sinfo; empty for the first of
  /// /usr/bin, /usr/local/bin, /opt/slurm/bin that holds sbatch. Never looked up on PATH.
  std::filesystem::path slurmBin;
  unsigned waitTimeout = 0;  ///< seconds --wait waits at most; 0 for no limit
  unsigned waitReport = 60;  ///< seconds between --wait's accounts of the queue
  bool removeParts = false;  ///< collect deletes the parts once the merged output is on disk
};

/// The folder the Slurm programs are taken from (see SlurmOptions::slurmBin); throws when none
/// holds sbatch.
std::filesystem::path slurmProgramFolder(const std::filesystem::path& given);

/// Runs one array task: checks that this program and the template are the scan's snapshot,
/// runs the chunk into a part file of this attempt's own name (the Slurm job and its restart
/// count), seals it with its record and publishes it by rename.
void runTask(const ScanOptions& o, const SlurmOptions& s, std::size_t chunk);

/// Checks the design, writes the chunks and the array script into the scan folder and submits
/// the array with sbatch. Returns the Slurm job id.
std::string submitScan(const ScanOptions& o, const SlurmOptions& s);

/// Submits again the chunks whose part is missing or fails its check, setting damaged parts
/// aside (renamed, never deleted); returns the job id, or an empty text when every part is
/// whole. Refuses while the scan's jobs are in the queue or the controller cannot be reached.
std::string resubmitFailed(const ScanOptions& o, const SlurmOptions& s);

struct CollectReport {
  bool complete = false;
  std::string text;  ///< what was merged, or each missing or failed chunk and why
};

/// Merges the parts into the output in design order when every one passes its check (waiting
/// first for the scan's jobs to leave the queue when s.wait); otherwise lists the chunks
/// missing or failed, each with why, and leaves the output alone. Holds the scan folder's lock:
/// a second collect or resubmission of the scan refuses at once.
CollectReport collectScan(const ScanOptions& o, const SlurmOptions& s);

/// The outcome of a program run without a shell.
struct ProcessOutput {
  int status = -1;  ///< exit status, or -1 when it did not exit normally
  std::string out, err;
};

/// Runs argv[0] (looked up on PATH unless a path) with the arguments as they are, no shell in
/// between, and BASH_ENV and ENV taken out of its environment.
ProcessOutput runProcess(const std::vector<std::string>& argv);

/// Quotes a text as one word for bash: in single quotes, each ' written as '\''.
std::string shellQuote(const std::string& text);

}  // namespace scan
