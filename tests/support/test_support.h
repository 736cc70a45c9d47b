// Helpers for tests: a temporary working directory and a run of the real program in it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

/// A fresh directory under the system's temporary folder, removed with its content at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return m_path; }
  /// Writes a file of the given content (bytes as given).
  void write(const std::string& name, const std::string& content) const;
  /// Returns a file's content, or nothing when it does not exist.
  std::optional<std::string> read(const std::string& name) const;
  bool exists(const std::string& name) const;
  /// Copies a file of tests/data into the directory under the name `as` (default: its own).
  void copyData(const std::string& dataFile, const std::string& as = "") const;
  /// Lists the names of the files in the directory, sorted.
  std::vector<std::string> files() const;

 private:
  std::filesystem::path m_path;
};

struct RunOutcome {
  int exitStatus = -1;    ///< the process's exit status, or -1 when it did not exit normally
  int signal = 0;         ///< the signal that ended it, or 0
  bool timedOut = false;  ///< killed after the time allowed
  std::string stderrText;
  std::string stdoutText;
  long maxRssKb = 0;  ///< the process's peak resident memory
};

/// Limits of the program's process.
struct RunLimits {
  int timeoutSeconds = 120;             ///< killed (SIGKILL) when it runs longer
  std::uint64_t addressSpaceBytes = 0;  ///< RLIMIT_AS of the process; 0 for none
};

/// Runs the built program with the arguments in the directory and waits for it.
RunOutcome runProgram(const std::filesystem::path& dir, const std::vector<std::string>& args,
                      const RunLimits& limits = {});

/// Starts the built program in the directory without waiting; finishProgram waits for it.
pid_t startProgram(const std::filesystem::path& dir, const std::vector<std::string>& args,
                   const RunLimits& limits = {});
RunOutcome finishProgram(pid_t pid, const std::filesystem::path& dir, int timeoutSeconds = 120);

/// True in a build with the address sanitizer, whose shadow memory no address-space limit
/// leaves room for.
constexpr bool kAddressSanitizer =
#if defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif

/// Writes the clock job of tests/data/clock (ode45, 23 outputs, light-dark 12:12) into the
/// directory: Settings.txt, Params.txt, States.txt, LD.txt and clock.ops.
void writeClockJob(const TempDir& dir);

/// Returns the path of a file in tests/data.
std::filesystem::path dataFile(const std::string& name);

}  // namespace test_support
