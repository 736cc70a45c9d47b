// An output with one writer: the file is opened (or created) without following a link, refused
// when it is no regular file, and locked (flock) for the writer's whole life, so a second writer
// refuses at once instead of mixing its rows in. The kernel drops the lock however the process
// ends, so a killed writer never leaves the output locked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace scan {

class LockedOutput {
 public:
  /// Opens or creates the file and takes its lock, or throws naming the file and the reason
  /// (another writer holds it, it is a link, a folder, a FIFO, ...).
  explicit LockedOutput(std::filesystem::path file);
  /// Releases the lock (and removes the file when discard() asked for it).
  ~LockedOutput();
  LockedOutput(const LockedOutput&) = delete;
  LockedOutput& operator=(const LockedOutput&) = delete;

  const std::filesystem::path& path() const { return m_path; }
  /// Whether this open made the file.
  bool created() const { return m_created; }
  std::uint64_t size() const;
  /// Reads up to n bytes at offset into buf; returns the count (0 at the end).
  std::size_t readAt(std::uint64_t offset, char* buf, std::size_t n) const;
  /// Cuts the file to size bytes.
  void truncate(std::uint64_t size);
  /// Writes all bytes at the file's end.
  void append(std::string_view bytes);
  /// Removes the file (while still holding its lock) when this open made it: for a writer that
  /// refused its work before writing anything.
  void discardIfCreated();

 private:
  [[noreturn]] void fail(const char* doing, int err) const;

  std::filesystem::path m_path;
  int m_fd = -1;
  bool m_created = false;
};

}  // namespace scan
