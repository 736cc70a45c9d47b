// The working directory's lock.
#include "app/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace app {

namespace {

[[noreturn]] void cannotLock(int err) {
  throw std::runtime_error(std::string("Cannot lock the working directory with the file ") +
                           kLockFile + ": " + std::strerror(err) + ".");
}

}  // namespace

DirectoryLock::DirectoryLock() {
  // A run that ends removes the file while it still holds the lock; a run that opened the old
  // file just before and locks it afterwards finds the name gone or pointing to a new file,
  // and locks again the file the name now holds.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = ::open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) cannotLock(errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) throw DirectoryBusy();
      cannotLock(err);
    }
    struct stat held {
    }, named{};
    if (::fstat(fd, &held) == 0 && ::stat(kLockFile, &named) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev) {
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
