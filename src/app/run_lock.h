// One run per working directory: an exclusive lock on a hidden file in the directory, taken
// before any input is touched. The kernel releases the lock when the process ends, however it
// ends, so a killed run never leaves the directory locked.
#pragma once

#include <stdexcept>

namespace app {

/// The name of the lock file in the working directory.
inline constexpr const char* kLockFile = ".vantik_03_b.lock";

/// Another process holds the lock of the working directory.
struct DirectoryBusy : std::runtime_error {
  DirectoryBusy() : std::runtime_error("Another run is in progress in this directory.") {}
};

class DirectoryLock {
 public:
  /// Takes the lock at once or throws DirectoryBusy; any other failure to take it throws
  /// std::runtime_error with the reason.
  DirectoryLock();
  /// Removes the lock file and releases the lock.
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

 private:
  int m_fd = -1;
};

}  // namespace app
