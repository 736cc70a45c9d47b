#include "app/output_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

namespace app {

namespace fs = std::filesystem;

OutputLock::OutputLock(const fs::path& dir, bool create) : m_file(dir / kOutputLockFile) {
  std::error_code ec;
  if (create) fs::create_directories(dir, ec);
  if (ec) {
    throw std::runtime_error("Cannot create the output folder " + dir.string() + ": " +
                             ec.message() + ".");
  }
  if (!fs::is_directory(dir)) {
    throw std::runtime_error("Cannot use the output folder " + dir.string() +
                             ": it is not a folder.");
  }
  // The file that is locked must be the one at the name: a holder removes it as it ends, so a
  // lock taken on a file unlinked meanwhile is given up and taken again on the new one.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = ::open(m_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      const int err = errno;
      throw std::runtime_error("Cannot write into the output folder " + dir.string() + ": " +
                               m_file.string() +
                               (err == ELOOP ? " is a symbolic link, which is not followed."
                                             : ": " + std::string(std::strerror(err)) + "."));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) {
        throw std::runtime_error("Another vantik command is writing into the output folder " +
                                 dir.string() + ": wait for it to end or choose another --out.");
      }
      throw std::runtime_error("Cannot lock " + m_file.string() + ": " + std::strerror(err) + ".");
    }
    struct stat held {
    }, named{};
    if (::fstat(fd, &held) == 0 && ::lstat(m_file.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      m_fd = fd;
      return;
    }
    ::close(fd);
  }
  throw std::runtime_error("Cannot lock the output folder " + dir.string() +
                           ": its lock file keeps changing.");
}

OutputLock::OutputLock(OutputLock&& other) noexcept
    : m_file(std::move(other.m_file)), m_fd(other.m_fd) {
  other.m_fd = -1;
}

OutputLock::~OutputLock() {
  if (m_fd < 0) return;
  // Unlinked while still locked: a command waiting on the old file sees it gone and retries.
  ::unlink(m_file.c_str());
  ::close(m_fd);
}

}  // namespace app
