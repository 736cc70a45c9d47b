// Sealing, checking and merging the parts of a cluster scan.
#include "scan/parts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

#include "scan/csv.h"

namespace scan {

namespace fs = std::filesystem;

namespace {

// Marks the record line. A data row begins with its row number, so the two cannot be confused.
constexpr std::string_view kRecord = "#part ";

std::string errnoText() { return std::strerror(errno); }

// Opens a file for reading without following a link; throws when it cannot, or when it is not
// a regular file.
int openRegular(const fs::path& p) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer before the type check below can
  // refuse it.
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) throw std::runtime_error(p.string() + " is a link, not a file.");
    throw std::runtime_error("Cannot open " + p.string() + ": " + errnoText() + ".");
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw std::runtime_error(p.string() + " is not a regular file.");
  }
  return fd;
}

// Closes the descriptor on every way out of a scope, including the exceptions thrown while
// reading. It must not be copied, or the same descriptor would be closed twice.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The lines of a file descriptor in blocks, each with whether it ended with a line end.
class FdLines {
 public:
  explicit FdLines(int fd) : m_fd(fd), m_buf(1 << 16) {}
  // Returns the next line without its line end. A last piece with no line end still returns true,
  // with ended false, so the caller can tell a cut file from a whole one; false means that nothing
  // is left. An empty line returns true with ended true.
  bool next(std::string& line, bool& ended) {
    line.clear();
    for (;;) {
      if (m_pos == m_len) {
        const ssize_t n = ::read(m_fd, m_buf.data(), m_buf.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          throw std::runtime_error("Cannot read: " + errnoText() + ".");
        }
        if (n == 0) {
          ended = false;
          return !line.empty();
        }
        m_pos = 0;
        m_len = static_cast<std::size_t>(n);
      }
      const char* start = m_buf.data() + m_pos;
      const void* nl = std::memchr(start, '\n', m_len - m_pos);
      if (nl) {
        const auto k = static_cast<std::size_t>(static_cast<const char*>(nl) - start);
        line.append(start, k);
        m_pos += k + 1;
        ended = true;
        return true;
      }
      // No line end in the rest of this block: keep the piece and read on, so a line may span any
      // number of blocks.
      line.append(start, m_len - m_pos);
      m_pos = m_len;
    }
  }

 private:
  int m_fd;
  std::vector<char> m_buf;
  std::size_t m_pos = 0, m_len = 0;
};

// Writes the fields that recordFields reads back, as in "#part chunk=2 first=200 rows=100 ...". A
// space ends a field there, so no value may hold one.
std::string recordLine(const PartSpec& s, const std::string& checksum) {
  return std::string(kRecord) + "chunk=" + std::to_string(s.chunk) +
         " first=" + std::to_string(s.firstRow) + " rows=" + std::to_string(s.rows) +
         " checksum=" + checksum + " snapshot=" + s.snapshot;
}

// Splits at spaces and then at the first '=' of each item. Items without '=' are skipped, and a
// repeated key keeps its last value. The caller must have checked the prefix, which is skipped by
// length alone.
std::map<std::string, std::string> recordFields(const std::string& line) {
  std::map<std::string, std::string> f;
  std::size_t pos = kRecord.size();
  while (pos < line.size()) {
    const std::size_t sp = std::min(line.find(' ', pos), line.size());
    const std::string item = line.substr(pos, sp - pos);
    const std::size_t eq = item.find('=');
    if (eq != std::string::npos) f[item.substr(0, eq)] = item.substr(eq + 1);
    pos = sp + 1;
  }
  return f;
}

// Reads a part through. With sealed, it must end with its record; without, it must hold every
// row and no record (a chunk output about to be sealed). The checksum covers every byte before
// the record.
PartCheck readPart(int fd, const PartSpec& layout, bool sealed, std::string& checksum) {
  PartCheck r;
  FdLines lines(fd);
  std::string line;
  bool ended = false;
  const auto fail = [&](std::size_t lineNo, const std::string& why) {
    r.fault = "line " + std::to_string(lineNo) + " " + why;
    return r;
  };
  if (!lines.next(line, ended)) {
    r.fault = "the part is empty";
    return r;
  }
  if (!ended || line != layout.header) return fail(1, "is not this scan's header");
  Checksum sum;
  // FdLines strips the line end, so it is added back to make the sum equal that of the file's raw
  // bytes.
  sum.add(line);
  sum.add("\n");
  const std::size_t fields = splitCsvLine(layout.header).size();
  // If the header has no status column this stays 0, and the first row is refused because its row
  // number is no known status.
  std::size_t statusColumn = 0;
  {
    const auto h = splitCsvLine(layout.header);
    for (std::size_t k = 0; k < h.size(); ++k) {
      if (h[k] == "status") statusColumn = k;
    }
  }
  std::size_t n = 0, lineNo = 1;
  std::optional<std::string> record;
  while (lines.next(line, ended)) {
    ++lineNo;
    if (line.find('\0') != std::string::npos) return fail(lineNo, "holds a NUL byte");
    if (!ended) return fail(lineNo, "has no line end: the part was cut or appended to");
    // Nothing may follow the record, not even a second record, so rows appended after sealing are
    // caught.
    if (record) return fail(lineNo, "follows the part's record");
    if (line.compare(0, kRecord.size(), kRecord) == 0) {
      record = line;
      continue;
    }
    if (n >= layout.rows) {
      return fail(lineNo, "is a row past the chunk's " + std::to_string(layout.rows));
    }
    std::vector<std::string> cells;
    try {
      cells = splitCsvLine(line);
    } catch (const std::exception& e) {
      return fail(lineNo, std::string("is not a CSV row: ") + e.what());
    }
    if (cells.size() != fields) {
      return fail(lineNo, "holds " + std::to_string(cells.size()) + " fields, not the header's " +
                              std::to_string(fields));
    }
    // Rows must be numbered without gaps, repeats or reordering: with firstRow 200, the third row
    // (n = 2) must begin with exactly "202".
    const std::string want = std::to_string(layout.firstRow + n);
    if (cells[0] != want) return fail(lineNo, "is row \"" + cells[0] + "\", not row " + want);
    const std::string& status = cells[statusColumn];
    if (status == "ok") {
      ++r.ok;
    } else if (status == "early-stop") {
      ++r.earlyStop;
    } else if (status == "failed") {
      ++r.failed;
    } else {
      return fail(lineNo, "holds the unknown status \"" + status + "\"");
    }
    // The record never gets here because of the continue above, so it stays out of the sum that it
    // stores.
    sum.add(line);
    sum.add("\n");
    ++n;
  }
  // Set only once all lines have passed; the earlier returns leave the caller's string as it was.
  checksum = sum.hex();
  if (!sealed) {
    if (record) r.fault = "the chunk output holds a part's record already";
    if (n != layout.rows) {
      r.fault = "it holds " + std::to_string(n) + " of the chunk's " + std::to_string(layout.rows) +
                " rows";
    }
    return r;
  }
  if (!record) {
    r.fault = "the part has no record at its end (its task did not finish it); it holds " +
              std::to_string(n) + " of its " + std::to_string(layout.rows) + " rows";
    return r;
  }
  // Not const because operator[] inserts missing keys. An absent field reads as empty text and so
  // fails its comparison with a number or the checksum.
  auto f = recordFields(*record);
  if (f["snapshot"] != layout.snapshot) {
    r.fault = "the part was made from another snapshot (" + f["snapshot"] + ") than this scan's (" +
              layout.snapshot + ")";
  } else if (f["chunk"] != std::to_string(layout.chunk) ||
             f["first"] != std::to_string(layout.firstRow)) {
    r.fault = "the part's record names chunk " + f["chunk"] + " from row " + f["first"] +
              ", not chunk " + std::to_string(layout.chunk) + " from row " +
              std::to_string(layout.firstRow);
  } else if (f["rows"] != std::to_string(layout.rows) || n != layout.rows) {
    r.fault = "the part holds " + std::to_string(n) + " rows and its record " + f["rows"] +
              ", not the chunk's " + std::to_string(layout.rows);
  } else if (f["checksum"] != checksum) {
    r.fault = "the part's bytes do not match its checksum (" + checksum + ", recorded " +
              f["checksum"] + "): it was changed after its task wrote it";
  }
  return r;
}

}  // namespace

// The state carries over between calls, so adding a line and then "\n" gives the same sum as
// adding both at once. The cast to unsigned char keeps bytes from 0x80 up from being sign-extended
// into the high bits.
void Checksum::add(std::string_view bytes) {
  for (const char ch : bytes) {
    m_h ^= static_cast<unsigned char>(ch);
    m_h *= 1099511628211ULL;
  }
}

std::string Checksum::hex() const {
  char buf[17];
  // Zero-padded to 16 digits, so sums can be compared as text; the 17th byte of buf is the
  // terminator.
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(m_h));
  return buf;
}

// Covers the whole file, including a part's record, so for a sealed part it differs from the
// checksum stored in that record.
std::string fileChecksum(const fs::path& file) {
  Fd fd{openRegular(file)};
  Checksum sum;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("Cannot read " + file.string() + ": " + errnoText() + ".");
    if (n == 0) break;
    sum.add(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  return sum.hex();
}

// Reports a missing, unreadable or damaged part through fault instead of throwing, so a caller can
// go through many parts and list what is wrong with each.
PartCheck checkPart(const fs::path& part, const PartSpec& layout) {
  PartCheck r;
  int raw = -1;
  try {
    raw = openRegular(part);
  } catch (const std::exception& e) {
    std::error_code ec;
    r.fault =
        fs::symlink_status(part, ec).type() == fs::file_type::not_found ? "no part file" : e.what();
    return r;
  }
  Fd fd{raw};
  struct stat st {};
  if (fstat(fd.fd, &st) == 0) r.bytes = static_cast<std::uintmax_t>(st.st_size);
  std::string checksum;
  try {
    const PartCheck c = readPart(fd.fd, layout, true, checksum);
    // readPart does not fill in the size, so it is carried across the assignment.
    const std::uintmax_t bytes = r.bytes;
    r = c;
    r.bytes = bytes;
  } catch (const std::exception& e) {
    r.fault = std::string("cannot be read: ") + e.what();
  }
  return r;
}

// Reads the whole chunk output before adding the record, and throws without writing if a row is
// missing or wrong. A file sealed earlier is refused too, as it holds a record already.
PartCheck sealPart(const fs::path& file, const PartSpec& layout) {
  const int raw = ::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) throw std::runtime_error("Cannot open " + file.string() + ": " + errnoText() + ".");
  Fd fd{raw};
  std::string checksum;
  PartCheck r = readPart(fd.fd, layout, false, checksum);
  if (!r.fault.empty()) {
    throw std::runtime_error("The chunk output " + file.string() + " is not whole: " + r.fault +
                             ".");
  }
  const std::string rec = recordLine(layout, checksum) + "\n";
  // The fsync comes before the return, so a part is not reported as sealed while its record may
  // still be only in memory.
  if (::lseek(fd.fd, 0, SEEK_END) < 0 ||
      ::write(fd.fd, rec.data(), rec.size()) != static_cast<ssize_t>(rec.size()) ||
      ::fsync(fd.fd) != 0) {
    throw std::runtime_error("Cannot seal " + file.string() + ": " + errnoText() + ".");
  }
  return r;
}

// Appends a part's rows to outFd without its header or record, summing the bytes again on the way.
// Rows are written before the sum can be compared, so when this throws the output may already hold
// some of them and must not be used.
void copyPartRows(const fs::path& part, int outFd) {
  Fd fd{openRegular(part)};
  FdLines lines(fd.fd);
  std::string line, out;
  bool ended = false;
  Checksum sum;
  std::string recorded;
  bool first = true;
  const auto flush = [&] {
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::write(outFd, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error("Cannot write the merged output: " + errnoText() + ".");
      done += static_cast<std::size_t>(n);
    }
    out.clear();
  };
  while (lines.next(line, ended)) {
    if (line.compare(0, kRecord.size(), kRecord) == 0) {
      // Stops at the first record; an absent checksum leaves recorded empty, which is refused
      // below.
      recorded = recordFields(line)["checksum"];
      break;
    }
    sum.add(line);
    sum.add("\n");
    // The header is skipped only after it was added to the sum, because the recorded checksum
    // covers it.
    if (first) {
      first = false;
      continue;
    }
    out += line;
    out.push_back('\n');
    // Rows gather to about 1 MiB per write; the flush after the loop writes the remainder.
    if (out.size() >= (1 << 20)) flush();
  }
  flush();
  if (recorded.empty() || recorded != sum.hex()) {
    throw std::runtime_error("The part " + part.string() +
                             " changed while it was merged: its checksum no longer matches.");
  }
}

}  // namespace scan
