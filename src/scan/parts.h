// The parts of a cluster scan: one CSV file per chunk, the scan's header and the chunk's rows,
// sealed by a last line recording the chunk, its first row, its row count, a checksum of every
// byte before it and the identity of the scan's snapshot. A part proves itself: every line is
// checked (a whole line, no NUL, the header's field count, consecutive row numbers, a known
// status) and the record must match both the lines and the scan, so a part cut, appended to,
// edited or made by another scan is refused before anything is merged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace scan {

/// 64-bit FNV-1a over a stream of bytes, written as 16 hexadecimal digits.
class Checksum {
 public:
  void add(std::string_view bytes);
  std::string hex() const;

 private:
  std::uint64_t m_h = 14695981039346656037ULL;
};

/// The checksum of a file's bytes (opened without following a link); throws when unreadable.
std::string fileChecksum(const std::filesystem::path& file);

/// What a part must be: its chunk, the number of its first row, its row count, the scan's
/// snapshot identity and the output's header line.
struct PartSpec {
  std::size_t chunk = 0;
  std::size_t firstRow = 1;
  std::size_t rows = 0;
  std::string snapshot;
  std::string header;
};

/// The result of reading a part through: an empty fault when it is whole, else why not (with the
/// line), and its rows counted by status.
struct PartCheck {
  std::string fault;
  std::size_t ok = 0, earlyStop = 0, failed = 0;
  std::uintmax_t bytes = 0;  ///< the part's size
};

/// Checks a sealed part against what it must be.
PartCheck checkPart(const std::filesystem::path& part, const PartSpec& layout);

/// Checks a finished chunk output (the header and every row, no record yet), appends the record
/// and flushes it to the disk. Throws, naming the file and the line, when it is not whole.
PartCheck sealPart(const std::filesystem::path& file, const PartSpec& layout);

/// Appends a checked part's rows (no header, no record) to the file descriptor, checking the
/// checksum again on the bytes copied; throws when the part changed since it was checked or a
/// write fails.
void copyPartRows(const std::filesystem::path& part, int outFd);

}  // namespace scan
