// Atomic replacement of files by a temporary file and a rename.
#include "context/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace context {

namespace {

namespace fs = std::filesystem;

// Temporary names are "." + final name + kMarker + six random characters.
constexpr std::string_view kMarker = ".partial-";

void syncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // the rename itself survives a crash of the machine only once this is done
  ::close(fd);
}

std::string directoryOf(const std::string& name) {
  const auto slash = name.rfind('/');
  return slash == std::string::npos ? std::string(".") : name.substr(0, slash + 1);
}

}  // namespace

AtomicFile::AtomicFile(std::string name) : m_name(std::move(name)) {
  const auto slash = m_name.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : m_name.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? m_name : m_name.substr(slash + 1);
  std::string pattern = dir + "." + base + std::string(kMarker) + "XXXXXX";
  m_fd = ::mkstemp(pattern.data());
  if (m_fd < 0) fail("create a temporary file for", errno);
  m_temp = pattern;
  // mkstemp makes the file private; a result file gets the permissions a plain create gives.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(m_fd, 0666 & ~mask);
}

AtomicFile::~AtomicFile() {
  if (m_fd >= 0) ::close(m_fd);
  if (!m_published && !m_temp.empty()) ::unlink(m_temp.c_str());
}

void AtomicFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(m_fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write", errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void AtomicFile::startWriteBack() {
  // Only a hint: where it is refused, finish() still does the whole flush.
  if (m_fd >= 0) ::sync_file_range(m_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

void AtomicFile::finish() {
  if (m_fd < 0) return;
  if (::fsync(m_fd) != 0) fail("write", errno);
  const int fd = m_fd;
  m_fd = -1;
  if (::close(fd) != 0) fail("write", errno);
}

void AtomicFile::publish(bool syncDir) {
  if (m_fd >= 0) finish();
  if (::rename(m_temp.c_str(), m_name.c_str()) != 0) fail("replace", errno);
  m_published = true;
  if (syncDir) syncDirectory(directoryOf(m_name));
}

void AtomicFile::fail(const char* doing, int err) const {
  throw std::runtime_error("Cannot " + std::string(doing) + " " + m_name + ": " +
                           std::strerror(err) + ".");
}

void writeFileAtomically(const std::string& name, std::string_view bytes) {
  AtomicFile f(name);
  f.write(bytes);
  f.publish();
}

void removeStaleTemporaries() {
  std::error_code ec;
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(".", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    const auto at = n.rfind(kMarker);
    if (n.size() > 1 && n[0] == '.' && at != std::string::npos &&
        n.size() == at + kMarker.size() + 6 && it->is_regular_file(ec)) {
      stale.push_back(it->path());
    }
  }
  for (const auto& p : stale) fs::remove(p, ec);
}

}  // namespace context
