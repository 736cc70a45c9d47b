// Helpers for tests: a temporary working directory and a run of the real program in it.
#pragma once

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
  int exitStatus = -1;  ///< the process's exit status, or -1 when it did not exit normally
  std::string stderrText;
};

/// Runs the built program with the arguments in the directory and waits for it.
RunOutcome runProgram(const std::filesystem::path& dir, const std::vector<std::string>& args);

/// Returns the path of a file in tests/data.
std::filesystem::path dataFile(const std::string& name);

}  // namespace test_support
