// One writer per output folder: every command that writes result files into a folder holds an
// exclusive lock on a hidden file there for its whole life, so a second command aimed at the
// same folder refuses at once instead of publishing its files over the first one's.
#pragma once

#include <filesystem>

namespace app {

/// The lock file's name in an output folder.
inline constexpr const char* kOutputLockFile = ".vantik.lock";

class OutputLock {
 public:
  /// Takes the lock of `dir` at once, creating the folder first when `create` is set; throws
  /// naming the folder when it cannot be made, is not writable, holds a link at the lock's name
  /// or is locked by another command.
  OutputLock(const std::filesystem::path& dir, bool create);
  /// Removes the lock file and releases the lock.
  ~OutputLock();
  OutputLock(OutputLock&& other) noexcept;
  OutputLock& operator=(OutputLock&&) = delete;
  OutputLock(const OutputLock&) = delete;
  OutputLock& operator=(const OutputLock&) = delete;

 private:
  std::filesystem::path m_file;
  int m_fd = -1;
};

}  // namespace app
