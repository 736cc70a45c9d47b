// The scan's record beside its output.
#include "scan/scan_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "context/atomic_file.h"

namespace scan {

namespace fs = std::filesystem;

namespace {

// Written as the record's first line and compared whole on reading, so changing this text makes
// existing records be refused.
constexpr std::string_view kFirstLine = "vantik scan record";
constexpr std::size_t kMaxRecordBytes = 1 << 16;

// Feeds values into an FNV-1a digest: numbers by their bits, texts with their length first,
// so that no two different jobs feed the same bytes.
class Digest {
 public:
  // FNV-1a: XOR each byte in first, then multiply, with the 64-bit product wrapping. Changing the
  // order or either constant changes the digests, so they no longer match those in kept records.
  void bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t k = 0; k < n; ++k) {
      m_h ^= b[k];
      m_h *= 0x100000001b3ULL;
    }
  }
  // Compares bits, not values: 0.0 and -0.0 give different digests.
  void number(double v) { bytes(&v, sizeof v); }
  void count(std::size_t n) {
    // Widened to 64 bits, so a count feeds eight bytes whatever the size of size_t.
    const auto v = static_cast<std::uint64_t>(n);
    bytes(&v, sizeof v);
  }
  // The length keeps neighbours apart: "ab", "c" feeds 2, ab, 1, c, while "a", "bc" feeds 1, a, 2,
  // bc.
  void text(std::string_view s) {
    count(s.size());
    bytes(s.data(), s.size());
  }
  void numbers(const std::vector<double>& v) {
    count(v.size());
    for (double x : v) number(x);
  }
  // The shape goes in before the data, so a 2x3 and a 3x2 table of the same numbers differ.
  void table(const context::Table& t) {
    count(t.rows());
    count(t.cols());
    numbers(t.data());
  }
  template <class T>
  void optional(const std::optional<T>& v) {
    // The marker tells an unset value from one set to zero or to an empty text.
    count(v ? 1 : 0);
    if (!v) return;
    if constexpr (std::is_same_v<T, double>) {
      number(*v);
    } else {
      text(*v);
    }
  }
  std::string hex() const {
    static const char* kDigits = "0123456789abcdef";
    std::string s(16, '0');
    // Highest four bits first: k = 0 shifts by 60, k = 15 by 0. Leading zeros stay, so the text is
    // 16 digits long.
    for (int k = 0; k < 16; ++k)
      s[static_cast<std::size_t>(k)] = kDigits[(m_h >> (60 - 4 * k)) & 15];
    return s;
  }

 private:
  std::uint64_t m_h = 0xcbf29ce484222325ULL;
};

}  // namespace

std::string digestOf(std::string_view bytes) {
  Digest d;
  d.bytes(bytes.data(), bytes.size());
  return d.hex();
}

// The order of the calls is part of the digest. A field added to the job must be fed here too, or
// a change to it goes unnoticed.
std::string jobDigest(const driver::Job& job) {
  Digest d;
  d.text(job.model);
  const inputs::RunSettings& s = job.settings;
  d.optional(s.maxStep);
  d.optional(s.relt);
  d.optional(s.abst);
  d.optional(s.refine);
  d.optional(s.ODESolver);
  d.optional(s.NMax);
  d.optional(s.breakpoints);
  d.optional(s.digits);
  d.optional(job.envFile);
  d.number(job.tmax);
  d.numbers(job.outputCodes);
  d.numbers(job.params);
  d.numbers(job.states);
  d.number(job.ldValues);
  d.table(job.ld);
  d.count(job.hasTemp ? 1 : 0);
  d.table(job.temp);
  d.count(job.hasVern ? 1 : 0);
  d.count(job.vern.size());
  for (const auto& line : job.vern) d.text(line);
  d.count(job.paramPerturbations.size());
  // Fed field by field, since the struct's raw bytes could include padding of no fixed value.
  for (const auto& p : job.paramPerturbations) {
    d.count(static_cast<std::size_t>(p.param));
    d.number(p.on);
    d.number(p.off);
    d.number(p.size);
    d.bytes(&p.type, 1);
  }
  d.count(job.statePerturbations.size());
  for (const auto& p : job.statePerturbations) {
    d.count(static_cast<std::size_t>(p.state));
    d.number(p.time);
    d.number(p.size);
    d.bytes(&p.type, 1);
  }
  return d.hex();
}

// Appended to the full name, not swapped for the extension: out.csv gives out.csv.scan-id.
fs::path recordPath(const fs::path& out) { return fs::path(out.string() + ".scan-id"); }

void writeRecord(const fs::path& out, const ScanRecord& record) {
  std::string text(kFirstLine);
  text.push_back('\n');
  // A name must hold no space, because readRecord splits each line at its first one; a value may
  // hold spaces.
  for (const auto& [name, value] : record) {
    text += name;
    text.push_back(' ');
    for (char c : value) text.push_back(c == '\n' || c == '\r' ? ' ' : c);
    text.push_back('\n');
  }
  context::writeFileAtomically(recordPath(out).string(), text);
}

std::optional<ScanRecord> readRecord(const fs::path& out) {
  const fs::path p = recordPath(out);
  // O_NOFOLLOW makes a link fail with ELOOP, and O_NONBLOCK keeps the open from hanging on a FIFO
  // before the file type is checked.
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw std::runtime_error("Cannot read the scan's record " + p.string() + ": " +
                             (errno == ELOOP ? std::string("it is a symbolic link")
                                             : std::string(std::strerror(errno))) +
                             ".");
  }
  struct stat st {};
  std::string text;
  // Asked of the open descriptor, so the answer is about the very file that is read below, even if
  // the name is replaced meanwhile.
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular && static_cast<std::uint64_t>(st.st_size) <= kMaxRecordBytes) {
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    // A read may return fewer bytes than asked for, so it repeats until the size is reached, or
    // the file ends early.
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
  }
  ::close(fd);
  if (!regular || text.size() > kMaxRecordBytes) {
    throw std::runtime_error("The scan's record " + p.string() +
                             " is not a small regular file: remove it with its output.");
  }
  ScanRecord r;
  std::size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    // A last line without a line end still counts; pos then passes the end of the text and stops
    // the loop.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (first) {
      if (line != kFirstLine) {
        throw std::runtime_error("The file " + p.string() +
                                 " is not a scan's record: remove it with its output.");
      }
      first = false;
      continue;
    }
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    r.emplace_back(line.substr(0, space), line.substr(space + 1));
  }
  return r;
}

std::string recordDifference(const ScanRecord& kept, const ScanRecord& now) {
  std::string out;
  const auto add = [&](const std::string& what) { out += (out.empty() ? "" : "; ") + what; };
  for (const auto& [name, value] : now) {
    const std::string* old = nullptr;
    // Runs through without stopping, so the last of several entries of one name counts.
    for (const auto& [n, v] : kept) {
      if (n == name) old = &v;
    }
    if (old && *old == value) continue;
    if (name == "design") {
      add("the design's rows differ from those the output was made from");
    } else if (name == "template") {
      add("the template's inputs differ from those the output was made from");
    } else {
      std::string what = "--" + name;
      // Gives "--tmax was 24, now 48", or "--tmax was not recorded, now 48" when the kept record
      // lacks the name.
      what.append(" was ").append(old ? *old : "not recorded").append(", now ").append(value);
      add(what);
    }
  }
  return out;
}

}  // namespace scan
