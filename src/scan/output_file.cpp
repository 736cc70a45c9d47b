// The locked output.
#include "scan/output_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace scan {

namespace {

// Opens the name without following a link, creating it exclusively when it is absent; a FIFO
// or a device opened by mistake must not block the open, hence O_NONBLOCK until it is checked.
int openNoFollow(const std::filesystem::path& p, bool& created) {
  // O_NOFOLLOW makes the open fail with ELOOP when the last path component is a symbolic link.
  // O_CLOEXEC keeps a program started by exec from inheriting the descriptor, and with it the
  // flock.
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // O_EXCL leaves it to the kernel to decide who made the file, so created is true for one
    // opener even when two start together.
    int fd = ::open(p.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
      created = true;
      return fd;
    }
    if (errno != EEXIST) return -1;
    fd = ::open(p.c_str(), kFlags);
    // Any error but ENOENT goes back as -1 with errno untouched, since the constructor builds its
    // message from it.
    if (fd >= 0 || errno != ENOENT) {
      created = false;
      return fd;
    }
    // Removed between the two opens: try again.
  }
  errno = EAGAIN;
  return -1;
}

}  // namespace

LockedOutput::LockedOutput(std::filesystem::path file) : m_path(std::move(file)) {
  const std::string name = m_path.string();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = openNoFollow(m_path, m_created);
    if (fd < 0) {
      // Saved first because the lstat below may overwrite errno.
      const int err = errno;
      struct stat st {};
      if (err == ELOOP || (::lstat(m_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))) {
        throw std::runtime_error("The output " + name +
                                 " is a symbolic link; a scan writes only a file of its own, "
                                 "never through a link: remove the link or choose another output.");
      }
      if (err == EISDIR) {
        throw std::runtime_error("The output " + name + " is a folder, not a file.");
      }
      throw std::runtime_error("Cannot open the output " + name + ": " + std::strerror(err) + ".");
    }
    m_fd = fd;
    struct stat held {};
    if (::fstat(fd, &held) != 0) fail("examine", errno);
    if (!S_ISREG(held.st_mode)) {
      ::close(fd);
      m_fd = -1;
      throw std::runtime_error("The output " + name + " is not a regular file.");
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting for the other
    // writer.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      m_fd = -1;
      if (err == EWOULDBLOCK) {
        throw std::runtime_error("Another scan is writing " + name +
                                 " (it holds the file's lock): wait for it to end or choose "
                                 "another output.");
      }
      throw std::runtime_error("Cannot lock the output " + name + ": " + std::strerror(err) + ".");
    }
    // A writer that discarded the file between our open and our lock leaves us a nameless
    // file: open the name again.
    struct stat named {};
    // For example, the other writer unlinks inode 7 after we opened it; we then lock inode 7 while
    // the name is gone or leads to inode 9, so the comparison fails and the loop opens again.
    if (::lstat(m_path.c_str(), &named) == 0 && named.st_ino == held.st_ino &&
        named.st_dev == held.st_dev) {
      return;
    }
    ::close(fd);
    m_fd = -1;
  }
  throw std::runtime_error("Cannot lock the output " + name +
                           ": it is replaced again and again by another process.");
}

LockedOutput::~LockedOutput() {
  if (m_fd >= 0) ::close(m_fd);
}

void LockedOutput::fail(const char* doing, int err) const {
  throw std::runtime_error("Cannot " + std::string(doing) + " the output " + m_path.string() +
                           ": " + std::strerror(err) + ".");
}

std::uint64_t LockedOutput::size() const {
  struct stat st {};
  if (::fstat(m_fd, &st) != 0) fail("examine", errno);
  return static_cast<std::uint64_t>(st.st_size);
}

std::size_t LockedOutput::readAt(std::uint64_t offset, char* buf, std::size_t n) const {
  // pread leaves the file offset alone. A short count is returned as it is, so a caller that needs
  // all n bytes must loop.
  for (;;) {
    const ssize_t got = ::pread(m_fd, buf, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) fail("read", errno);
  }
}

void LockedOutput::truncate(std::uint64_t size) {
  if (::ftruncate(m_fd, static_cast<off_t>(size)) != 0) fail("cut", errno);
}

void LockedOutput::append(std::string_view bytes) {
  // Seeks on every call because truncate does not move the offset: after a cut from 100 to 60
  // bytes, writing at 100 would leave 40 zero bytes between.
  if (::lseek(m_fd, 0, SEEK_END) < 0) fail("write", errno);
  while (!bytes.empty()) {
    const ssize_t n = ::write(m_fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write", errno);
    }
    // write may take only part of the bytes; the rest goes out in the next round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void LockedOutput::discardIfCreated() {
  if (!m_created) return;
  struct stat held {
  }, named{};
  // Unlinks only while the name still leads to the locked inode; otherwise a file that replaced it
  // would be deleted.
  if (::fstat(m_fd, &held) == 0 && ::lstat(m_path.c_str(), &named) == 0 &&
      held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
    ::unlink(m_path.c_str());
  }
  // Makes a second call do nothing; created() also answers false from here on.
  m_created = false;
}

}  // namespace scan
