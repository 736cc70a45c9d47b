// Writers of the result files. Each file is formatted with std::to_chars into a buffer that is
// written out in large blocks: a run may record millions of rows, and per-number stream
// formatting would cost more than the integration.
#include "driver/result_files.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "context/atomic_file.h"

namespace driver {

namespace {

// Blocks of this size keep the buffer small however long the file, and the writes few.
constexpr std::size_t kBlock = 1 << 20;
// Below this magnitude a value in millionths is a whole number a double holds exactly.
constexpr double kFastLimit = 9007199254.0;  // 2^53 / 1e6, rounded down

// One result file being written: a buffer emptied into the file's temporary in large blocks.
class ResultFile {
 public:
  explicit ResultFile(const std::string& name) : m_file(name) { m_buf.reserve(kBlock + 4096); }

  std::string& buf() { return m_buf; }
  void maybeFlush() {
    if (m_buf.size() >= kBlock) flush();
  }
  // Writes the rest and starts its write-out; the set flushes all its files to the disk
  // together, before the first rename.
  void finish() {
    flush();
    std::string().swap(m_buf);  // the buffer is not needed while the other files are written
    m_file.startWriteBack();
  }
  context::AtomicFile& file() { return m_file; }

 private:
  void flush() {
    m_file.write(m_buf);
    m_buf.clear();
  }

  context::AtomicFile m_file;
  std::string m_buf;
};

void appendRow(std::string& out, std::span<const double> row, NumberFormat format) {
  for (double v : row) {
    appendNumber(out, v, format);
    out.push_back('\t');
  }
  out.push_back('\n');
}

}  // namespace

void appendFixed(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-Inf" : "Inf";
    return;
  }
  // Fast exact path: when |v| * 1e6 stays below 2^53, round it to a whole number of millionths
  // exactly as printf does (to nearest, ties to even, on the exact binary value), using the
  // exact error of the product to settle the halfway cases.
  const double a = std::abs(v);
  if (a < kFastLimit) {
    const double p = a * 1e6;
    // p rounded to a whole number, to nearest with ties to even: adding and taking away 2^52
    // leaves no fraction bits below 2^52; from 2^52 on p is whole already.
    double r = p < 0x1p52 ? (p + 0x1p52) - 0x1p52 : p;
    const double d = p - r;  // exact: p and r are close
    if (d == 0.5 || d == -0.5) {
      const double e = std::fma(a, 1e6, -p);  // a * 1e6 == p + e exactly
      if (d == 0.5 && e > 0) r += 1;
      if (d == -0.5 && e < 0) r -= 1;
    }
    const auto q = static_cast<std::uint64_t>(r);
    char tmp[32];
    char* end = tmp + sizeof tmp;
    char* s = end;
    // Two digits at a time from a table of the pairs 00 to 99.
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    const auto pair = [&](std::uint64_t two) {
      s -= 2;
      s[0] = kPairs[2 * two];
      s[1] = kPairs[2 * two + 1];
    };
    auto frac = static_cast<std::uint32_t>(q % 1000000);
    std::uint64_t whole = q / 1000000;
    pair(frac % 100);
    pair(frac / 100 % 100);
    pair(frac / 10000);
    *--s = '.';
    while (whole >= 100) {
      pair(whole % 100);
      whole /= 100;
    }
    if (whole >= 10) {
      pair(whole);
    } else {
      *--s = static_cast<char>('0' + whole);
    }
    if (std::signbit(v)) *--s = '-';
    out.append(s, end);
    return;
  }
  char tmp[400];  // the largest double has 309 digits before the point
  auto res = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::fixed, 6);
  out.append(tmp, res.ptr);
}

void appendNumber(std::string& out, double v, NumberFormat format) {
  if (format.digits <= 0 || !std::isfinite(v)) {
    appendFixed(out, v);
    return;
  }
  char tmp[64];
  // Without a precision to_chars gives the shortest text that reads back exactly, which never
  // needs more than 17 significant digits.
  auto res = format.digits >= 17 ? std::to_chars(tmp, tmp + sizeof tmp, v)
                                 : std::to_chars(tmp, tmp + sizeof tmp, v,
                                                 std::chars_format::general, format.digits);
  out.append(tmp, res.ptr);
}

struct ResultSet::Files {
  std::vector<std::unique_ptr<ResultFile>> files;
  ResultFile& add(const std::string& name) {
    files.push_back(std::make_unique<ResultFile>(name));
    return *files.back();
  }
};

ResultSet::ResultSet() : m_files(std::make_unique<Files>()) {}
ResultSet::~ResultSet() = default;

void ResultSet::column(const std::string& name, const context::Table& column, NumberFormat format) {
  ResultFile& f = m_files->add(name);
  for (std::size_t r = 0; r < column.rows(); ++r) {
    appendNumber(f.buf(), column.at(r, 0), format);
    f.buf().push_back('\n');
    f.maybeFlush();
  }
  f.finish();
}

void ResultSet::matrix(const std::string& name, const context::Table& table,
                       const std::vector<double>* firstLine, NumberFormat format) {
  ResultFile& f = m_files->add(name);
  if (firstLine) appendRow(f.buf(), *firstLine, format);
  for (std::size_t r = 0; r < table.rows(); ++r) {
    appendRow(f.buf(), table.row(r), format);
    f.maybeFlush();
  }
  f.finish();
}

void ResultSet::lines(const std::string& name, const std::vector<std::string>& lines) {
  ResultFile& f = m_files->add(name);
  for (const auto& line : lines) {
    f.buf() += line;
    f.maybeFlush();
  }
  f.finish();
}

void ResultSet::publish() {
  auto& files = m_files->files;
  syncAll();
  for (std::size_t k = 0; k < files.size(); ++k) files[k]->file().publish(k + 1 == files.size());
  files.clear();
}

void ResultSet::syncAll() {
  // Their write-outs started as each was written: the first flush waits for the data of all,
  // and the journal commits it makes cover the others' metadata too.
  for (const auto& f : m_files->files) f->file().finish();
}

void ResultSet::publishReplacing(const std::vector<std::string>& alsoRemoved) {
  // Every new file is on the disk before an earlier one goes.
  syncAll();
  std::vector<std::string> names = alsoRemoved;
  for (const auto& f : m_files->files) names.push_back(f->file().name());
  for (const auto& name : names) {
    // The name itself goes (a link, not its target); a directory there stops the run here.
    if (::unlink(name.c_str()) != 0 && errno != ENOENT) {
      throw std::runtime_error("Cannot remove the earlier " + name + ": " + std::strerror(errno) +
                               ".");
    }
  }
  publish();
}

void writeColumn(const std::string& name, const context::Table& column, NumberFormat format) {
  ResultSet s;
  s.column(name, column, format);
  s.publish();
}

void writeMatrix(const std::string& name, const context::Table& table,
                 const std::vector<double>* firstLine, NumberFormat format) {
  ResultSet s;
  s.matrix(name, table, firstLine, format);
  s.publish();
}

void writeLines(const std::string& name, const std::vector<std::string>& lines) {
  ResultSet s;
  s.lines(name, lines);
  s.publish();
}

}  // namespace driver
