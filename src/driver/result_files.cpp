// Writers of the result files. Each number is formatted straight into a buffer that is written
// out in large blocks: a run may record millions of rows, and per-number stream or string
// formatting would cost more than the integration.
#include "driver/result_files.h"

#include <unistd.h>

#include <algorithm>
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
// Room for one number of any form and its separator: the largest double has 309 digits before
// the point.
constexpr std::size_t kNumberRoom = 400;
// Below this magnitude a value in millionths is a whole number a double holds exactly.
constexpr double kFastLimit = 9007199254.0;  // 2^53 / 1e6, rounded down

// Two digits at a time from a table of the pairs 00 to 99.
constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline void putPair(char* s, std::uint32_t two) {
  std::memcpy(s, kPairs + 2 * static_cast<std::size_t>(two), 2);
}

// Writes the digits of a whole number of three digits or more at p; returns the end.
[[gnu::noinline]] char* writeLongWhole(char* p, std::uint64_t whole) {
  char tmp[20];
  char* s = tmp + sizeof tmp;
  while (whole >= 100) {
    s -= 2;
    putPair(s, static_cast<std::uint32_t>(whole % 100));
    whole /= 100;
  }
  if (whole >= 10) {
    s -= 2;
    putPair(s, static_cast<std::uint32_t>(whole));
  } else {
    *--s = static_cast<char>('0' + whole);
  }
  const auto len = static_cast<std::size_t>(tmp + sizeof tmp - s);
  std::memcpy(p, s, len);
  return p + len;
}

// Writes the digits of a whole number at p; returns the end.
inline char* writeWhole(char* p, std::uint64_t whole) {
  if (whole < 10) {
    *p = static_cast<char>('0' + whole);
    return p + 1;
  }
  if (whole < 100) {
    putPair(p, static_cast<std::uint32_t>(whole));
    return p + 2;
  }
  return writeLongWhole(p, whole);
}

// Writes a NaN, an infinity, or a value of 2^53 millionths or more in "%f" form at p.
[[gnu::noinline]] char* writeFixedRare(char* p, double v) {
  // The words are copied without their terminating zero: the number is part of a line.
  constexpr std::string_view kNaNWord = "NaN", kInfWord = "Inf";
  if (std::isnan(v)) return std::copy(kNaNWord.begin(), kNaNWord.end(), p);
  if (std::isinf(v)) {
    if (v < 0) *p++ = '-';
    return std::copy(kInfWord.begin(), kInfWord.end(), p);
  }
  return std::to_chars(p, p + kNumberRoom, v, std::chars_format::fixed, 6).ptr;
}

// Writes v in "%f" form at p, which has kNumberRoom bytes; returns the end.
inline char* writeFixed(char* p, double v) {
  const double a = std::abs(v);
  // Fast exact path: when |v| * 1e6 stays below 2^53, round it to a whole number of millionths
  // exactly as printf does (to nearest, ties to even, on the exact binary value), using the
  // exact error of the product to settle the halfway cases.
  if (a < kFastLimit) {
    const double m = a * 1e6;
    // m rounded to a whole number, to nearest with ties to even: adding and taking away 2^52
    // leaves no fraction bits below 2^52; from 2^52 on m is whole already.
    double r = m < 0x1p52 ? (m + 0x1p52) - 0x1p52 : m;
    const double d = m - r;  // exact: m and r are close
    if (d == 0.5 || d == -0.5) [[unlikely]] {
      const double e = std::fma(a, 1e6, -m);  // a * 1e6 == m + e exactly
      if (d == 0.5 && e > 0) r += 1;
      if (d == -0.5 && e < 0) r -= 1;
    }
    const auto q = static_cast<std::uint64_t>(static_cast<std::int64_t>(r));  // r < 2^53
    const auto frac = static_cast<std::uint32_t>(q % 1000000);
    const std::uint64_t whole = q / 1000000;
    if (std::signbit(v)) *p++ = '-';
    p = writeWhole(p, whole);
    p[0] = '.';
    putPair(p + 1, frac / 10000);
    putPair(p + 3, frac / 100 % 100);
    putPair(p + 5, frac % 100);
    return p + 7;
  }
  return writeFixedRare(p, v);
}

// Writes v in the given form at p, which has kNumberRoom bytes; returns the end.
inline char* writeNumber(char* p, double v, NumberFormat format) {
  if (format.digits <= 0 || !std::isfinite(v)) return writeFixed(p, v);
  // Without a precision to_chars gives the shortest text that reads back exactly, which never
  // needs more than 17 significant digits.
  return format.digits >= 17
             ? std::to_chars(p, p + kNumberRoom, v).ptr
             : std::to_chars(p, p + kNumberRoom, v, std::chars_format::general, format.digits).ptr;
}

// One result file being written: a buffer emptied into the file's temporary in large blocks.
// The numbers are written straight into it, with room for one more number checked before each.
class ResultFile {
 public:
  explicit ResultFile(const std::string& name)
      : m_file(name), m_buf(std::make_unique<char[]>(kBlock + kNumberRoom)), m_end(m_buf.get()) {}

  // Returns where the next number goes, with room for it and its separator.
  char* room() {
    if (static_cast<std::size_t>(m_end - m_buf.get()) >= kBlock) flush();
    return m_end;
  }
  void advance(char* end) { m_end = end; }
  void append(std::string_view text) {
    while (!text.empty()) {
      const std::size_t free = kBlock + kNumberRoom - static_cast<std::size_t>(m_end - m_buf.get());
      const std::size_t n = std::min(free, text.size());
      std::memcpy(m_end, text.data(), n);
      m_end += n;
      text.remove_prefix(n);
      if (static_cast<std::size_t>(m_end - m_buf.get()) >= kBlock) flush();
    }
  }
  // Writes the rest and starts its write-out; the set flushes all its files to the disk
  // together, before the first rename.
  void finish() {
    flush();
    m_buf.reset();  // the buffer is not needed while the other files are written
    m_end = nullptr;
    m_file.startWriteBack();
  }
  context::AtomicFile& file() { return m_file; }

 private:
  void flush() {
    m_file.write({m_buf.get(), static_cast<std::size_t>(m_end - m_buf.get())});
    m_end = m_buf.get();
  }

  context::AtomicFile m_file;
  std::unique_ptr<char[]> m_buf;
  char* m_end;
};

// Writes one line: every value followed by a tab, then the line end.
void writeRow(ResultFile& f, std::span<const double> row, NumberFormat format) {
  if (format.digits <= 0) {
    for (double v : row) {
      char* p = writeFixed(f.room(), v);
      *p++ = '\t';
      f.advance(p);
    }
  } else {
    for (double v : row) {
      char* p = writeNumber(f.room(), v, format);
      *p++ = '\t';
      f.advance(p);
    }
  }
  char* p = f.room();
  *p++ = '\n';
  f.advance(p);
}

}  // namespace

void appendFixed(std::string& out, double v) {
  char tmp[kNumberRoom];
  out.append(tmp, writeFixed(tmp, v));
}

void appendNumber(std::string& out, double v, NumberFormat format) {
  char tmp[kNumberRoom];
  out.append(tmp, writeNumber(tmp, v, format));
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
    char* p = writeNumber(f.room(), column.at(r, 0), format);
    *p++ = '\n';
    f.advance(p);
  }
  f.finish();
}

void ResultSet::matrix(const std::string& name, const context::Table& table,
                       const std::vector<double>* firstLine, NumberFormat format) {
  ResultFile& f = m_files->add(name);
  if (firstLine) writeRow(f, *firstLine, format);
  for (std::size_t r = 0; r < table.rows(); ++r) writeRow(f, table.row(r), format);
  f.finish();
}

void ResultSet::lines(const std::string& name, const std::vector<std::string>& lines) {
  ResultFile& f = m_files->add(name);
  for (const auto& line : lines) f.append(line);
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
