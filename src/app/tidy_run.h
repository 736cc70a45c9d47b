// Tidy, non-destructive runs of a job folder: the job read without touching the folder,
// settings overridden by name, one CSV of named columns and a run.json record of what ran
// (program version, settings, the inputs' content hashes, the outcome).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/output_lock.h"
#include "driver/job.h"
#include "model/names.h"

namespace app {

/// The program's version, as `vantik --version` prints it.
const char* version();

/// Changes one quantity of a job: a parameter (P<k> or its name), an initial state (S<k> or
/// its name), tmax, or a Settings.txt key, checked as a scan's design cell is. Throws naming
/// `key=value` and the fault.
void overrideSetting(driver::Job& job, const model::Names& names, const std::string& key,
                     const std::string& value);

/// The FNV-1a 64-bit hash of a file's bytes, as 16 hexadecimal digits.
std::string fileHash(const std::filesystem::path& file);

/// The input files of a job folder that exist (settings, parameters, states, schedules, the
/// model's files, the names file), each with its content hash.
std::vector<std::pair<std::string, std::string>> inputHashes(const std::filesystem::path& dir,
                                                             const std::string& model);

/// A warning when the job runs past the last row of its light-dark schedule, whose light then
/// stays as it is for the rest of the run.
std::optional<std::string> scheduleWarning(const driver::Job& job);

/// The run as CSV: `time`, `light` (the first light-dark value; NaN without a schedule), then
/// one named column per output code; numbers in the shortest form that reads back the same.
std::string runCsv(const driver::Result& r, const std::vector<std::string>& columns);

/// What run.json records.
struct RunRecord {
  std::string jobDir;
  std::vector<std::pair<std::string, std::string>> overrides;
  std::vector<std::pair<std::string, std::string>> hashes;
  std::vector<std::string> warnings;
};

/// The run.json text for a job and its result.
std::string runJson(const driver::Job& job, const driver::Result& r, const RunRecord& record);

/// Creates an output folder when it is missing, checks that a file can be written there and
/// takes its lock (held while the returned value lives); throws naming the folder and the reason.
[[nodiscard]] OutputLock prepareOutputFolder(const std::filesystem::path& dir);

/// Writes a job as a job folder the file program and the scans read back to the same values
/// (numbers in the shortest round-trip form).
void writeJobFolder(const driver::Job& job, const std::filesystem::path& dir);

}  // namespace app
