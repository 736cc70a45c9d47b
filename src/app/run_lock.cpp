// The working directory's lock.
#include "app/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace app {

namespace {

[[noreturn]] void cannotLock(int err) {
  throw std::runtime_error(std::string("Cannot lock the working directory with the file ") +
                           kLockFile + ": " + std::strerror(err) + ".");
}

// A new lock file that is locked before it has a name: an unnamed file where the system has
// them, else a hidden temporary (which the holder of the lock removes as a stale temporary
// should this run be killed before it takes it away). Returns -1 with errno.
int lockedNewFile(bool unnamed, std::string& tempName) {
  tempName.clear();
  int fd = -1;
  if (unnamed) {
    fd = ::open(".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
  } else {
    std::string pattern = std::string(kLockFile) + ".partial-XXXXXX";
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) {
      tempName = pattern;
      const mode_t mask = ::umask(0);
      ::umask(mask);
      ::fchmod(fd, 0644 & ~mask);
    }
  }
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {  // nobody else knows the file: this cannot wait
    const int err = errno;
    ::close(fd);
    if (!tempName.empty()) ::unlink(tempName.c_str());
    errno = err;
    return -1;
  }
  return fd;
}

// Gives the locked file fd the lock file's name; false with errno (EEXIST: the name is taken).
bool nameLockedFile(int fd, const std::string& tempName) {
  if (tempName.empty()) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, kLockFile, AT_SYMLINK_FOLLOW) == 0;
  }
  const bool named = ::link(tempName.c_str(), kLockFile) == 0;
  const int err = errno;
  ::unlink(tempName.c_str());
  errno = err;
  return named;
}

// True when fd is the file that the lock file's name holds now.
bool holdsTheName(int fd) {
  struct stat held {
  }, named{};
  return ::fstat(fd, &held) == 0 && ::lstat(kLockFile, &named) == 0 &&
         held.st_ino == named.st_ino && held.st_dev == named.st_dev;
}

}  // namespace

DirectoryLock::DirectoryLock() {
  // The lock file's name only ever appears on a file that is locked already, so that a run
  // that sees the file knows the directory is taken. A run that ends removes the file while
  // it still holds the lock; a run that opened the old file just before and locks it
  // afterwards finds the name gone or on a new file, and tries again with what the name holds
  // now. A file left by a killed run is unlocked, and the next run takes it over.
  bool unnamed = true;  // an unnamed file first; a hidden temporary where that cannot be named
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string tempName;
    int fd = lockedNewFile(unnamed, tempName);
    if (fd < 0 && unnamed) {
      unnamed = false;
      fd = lockedNewFile(unnamed, tempName);
    }
    if (fd < 0) cannotLock(errno);
    if (nameLockedFile(fd, tempName)) {
      m_fd = fd;
      return;
    }
    const int linkErr = errno;
    ::close(fd);
    if (linkErr != EEXIST) {
      if (unnamed) {
        unnamed = false;  // no /proc, or a file system that cannot link unnamed files
        continue;
      }
      if (linkErr == ENOENT) throw DirectoryBusy();  // the holder removed the temporary
      cannotLock(linkErr);
    }
    fd = ::open(kLockFile, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      if (errno == ENOENT) continue;  // the holder removed it meanwhile
      cannotLock(errno);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) throw DirectoryBusy();
      cannotLock(err);
    }
    if (holdsTheName(fd)) {
      m_fd = fd;
      return;
    }
    ::close(fd);
  }
  throw DirectoryBusy();
}

DirectoryLock::~DirectoryLock() {
  ::unlink(kLockFile);
  ::close(m_fd);
}

}  // namespace app
