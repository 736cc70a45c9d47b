// Files that appear whole or not at all. The content goes to a hidden temporary file in the
// same directory, which is flushed to the disk and only then renamed to the final name: a
// reader, a full disk or a kill at any moment finds either the complete new file or what stood
// under the name before. The rename replaces whatever the name is (a symbolic link, a FIFO)
// instead of writing through it.
#pragma once

#include <string>
#include <string_view>

namespace context {

class AtomicFile {
 public:
  /// Creates the temporary file for `name`. Throws std::runtime_error naming the file.
  explicit AtomicFile(std::string name);
  /// Removes the temporary file unless it was published.
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  /// Appends bytes. Throws std::runtime_error naming the file and the reason.
  void write(std::string_view bytes);
  /// Starts writing the content out to the disk without waiting for it, so that several
  /// files can be on their way at once before each is finished.
  void startWriteBack();
  /// Flushes the content to the disk and closes the temporary file; nothing once done.
  void finish();
  /// Renames the finished temporary file to the final name and, unless told otherwise (by a
  /// caller that publishes several files and syncs once after the last), flushes the
  /// directory entry to the disk.
  void publish(bool syncDirectory = true);

  const std::string& name() const { return m_name; }

 private:
  [[noreturn]] void fail(const char* doing, int err) const;

  std::string m_name;
  std::string m_temp;
  int m_fd = -1;
  bool m_published = false;
};

/// Writes a whole file atomically.
void writeFileAtomically(const std::string& name, std::string_view bytes);

/// Removes temporary files that a killed run left in the working directory. Call only while
/// no other run can be writing there.
void removeStaleTemporaries();

}  // namespace context
