// The tokenizer of the input files: number grammar, record patterns, settings lines and lines.
#include "inputs/pattern_reader.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "context/message.h"
#include "inputs/steps.h"

namespace inputs {

namespace {

// Compares with the ASCII digits directly, so the answer does not depend on the locale and a
// negative char is simply not a digit.
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Returns the index of the first non-digit at or after i, or i itself when no digit stands there.
// Callers subtract the two to count digits; i may equal s.size().
std::size_t digitsFrom(std::string_view s, std::size_t i) {
  while (i < s.size() && isDigit(s[i])) ++i;
  return i;
}

enum class FieldKind { WholeNumber, Number, Character };

// Turns "%d %f" into {WholeNumber, Number}; blanks in the pattern carry no meaning. A bad pattern
// is a mistake in the calling code rather than in an input file, hence logic_error and not
// runtime_error.
std::vector<FieldKind> parsePattern(std::string_view pattern) {
  std::vector<FieldKind> kinds;
  std::size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == ' ') {
      ++i;
      continue;
    }
    // substr clips at the end of the pattern, so a lone trailing "%" yields one character and
    // falls through to the throw.
    std::string_view f = pattern.substr(i, 2);
    if (f == "%d") {
      kinds.push_back(FieldKind::WholeNumber);
    } else if (f == "%f") {
      kinds.push_back(FieldKind::Number);
    } else if (f == "%c") {
      kinds.push_back(FieldKind::Character);
    } else {
      throw std::logic_error("Unsupported record pattern \"" + std::string(pattern) + "\".");
    }
    i += 2;
  }
  return kinds;
}

/// Walks the lines of an input field by field.
class Cursor {
 public:
  explicit Cursor(LineReader& in) : m_in(in) {}

  /// Skips white space, over line ends; tells whether a field follows.
  bool skipBlanks() {
    while (true) {
      while (m_pos < m_line.size() && isBlank(m_line[m_pos])) ++m_pos;
      if (m_pos < m_line.size()) return true;
      if (!m_in.next()) return false;
      // The view must be taken again after every next(), because the reader reuses the storage
      // behind the old one. A token taken earlier is therefore dead once skipBlanks() has moved to
      // another line.
      m_line = m_in.line();
      m_pos = 0;
    }
  }

  /// The text from here to the next white space (the field as the file writes it).
  std::string_view token() const {
    // Call this only after skipBlanks() returned true; the token then has at least one character,
    // and it never runs over a line end.
    std::size_t end = m_pos;
    while (end < m_line.size() && !isBlank(m_line[end])) ++end;
    return m_line.substr(m_pos, end - m_pos);
  }

  void advance(std::size_t n) { m_pos += n; }
  std::size_t line() const { return m_in.number(); }

 private:
  LineReader& m_in;
  std::string_view m_line;
  std::size_t m_pos = 0;
};

// 65536 bytes are asked for at a time. This does not limit the line length: a longer line is
// gathered in m_long over several blocks.
constexpr std::size_t kBlock = 1 << 16;

}  // namespace

std::string_view withoutByteOrderMark(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

// For "-1.5e3x" the sign moves i to 1, the digits and the fraction move it to 4, and the exponent
// to 6, so the result is 6. Callers detect trailing text by comparing the result with the length
// of the word: "0x1p3" gives 1 out of 5. Words such as "inf" and "nan" give 0.
std::size_t numberLength(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::size_t intStart = i;
  i = digitsFrom(s, i);
  std::size_t digits = i - intStart;
  if (i < s.size() && s[i] == '.') {
    const std::size_t fracStart = i + 1;
    const std::size_t fracEnd = digitsFrom(s, fracStart);
    digits += fracEnd - fracStart;
    // Digits on either side of the point are enough: "5." and ".5" both have length 2.
    if (digits > 0) i = fracEnd;  // a lone "." is no number
  }
  if (digits == 0) return 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    // j only probes ahead; i moves past the "e" once a digit is found after it, so "1e+" has
    // length 1.
    std::size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    const std::size_t expEnd = digitsFrom(s, j);
    if (expEnd > j) i = expEnd;  // "1e" is the number 1 followed by text
  }
  return i;
}

double numberValue(std::string_view s) {
  std::string_view body = s;
  // from_chars does not accept a leading "+", though numberLength does.
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // On a range error from_chars leaves value at 0, so ec has to be tested before value is used.
  // "1e999" goes on to strtod and becomes infinity, which readRecords refuses.
  if (ec == std::errc() && end == body.data() + body.size()) return value;
  // Out of range (or a form from_chars does not take): strtod gives the infinity or the
  // underflowed value that a reader of such a file expects.
  return std::strtod(std::string(s).c_str(), nullptr);
}

double textToNumber(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  const std::size_t n = numberLength(text);
  // An empty text has length 0 and size 0, so comparing the two alone would let it through.
  // Anything that is not one whole number, such as "1 2" or "1e", becomes NaN rather than an
  // exception.
  if (n == 0 || n != text.size()) return std::nan("");
  return numberValue(text);
}

std::string showText(std::string_view s) { return context::quoted(s); }

// With no stream, refill() returns false at once and the lines are views straight into the
// caller's text.
LineReader::LineReader(std::string_view text, std::string_view file) : m_file(file), m_view(text) {}

LineReader::LineReader(std::FILE* f, std::string_view file, std::uint64_t maxBytes)
    : m_file(file), m_stream(f), m_maxBytes(maxBytes) {}

// Replaces the block and returns true only when m_view holds at least one new byte, which lets
// next() look at m_view[0]. The old block is overwritten, so next() must first copy any unfinished
// line into m_long.
bool LineReader::refill() {
  if (!m_stream) return false;
  m_view = {};
  m_pos = 0;
  // One byte more than allowed shows a file that holds more than it did when it was opened.
  const std::uint64_t left = m_maxBytes - m_read;
  // With 10 bytes left it asks for 11, and with none left it still asks for 1; that extra byte is
  // what reveals a grown file.
  const std::size_t want = left < kBlock ? static_cast<std::size_t>(left) + 1 : kBlock;
  m_block.resize(want);
  const std::size_t got = std::fread(m_block.data(), 1, want, m_stream);
  m_block.resize(got);
  m_read += got;
  if (m_read > m_maxBytes) {
    throw std::runtime_error(m_file + " grew while it was read: it held " +
                             std::to_string(m_maxBytes) +
                             " bytes when it was opened and more afterwards. An input file must "
                             "be complete before the run starts.");
  }
  // fread returns 0 both at the end of the file and on an error; ferror tells them apart. At the
  // end m_view stays empty, so further calls of next() keep returning false.
  if (got == 0) {
    if (std::ferror(m_stream)) {
      throw std::runtime_error(m_file + " could not be read: " + std::strerror(errno) + ".");
    }
    return false;
  }
  // Set only after the last resize, which could move the storage of m_block.
  m_view = m_block;
  return true;
}

// A line that lies within one block is returned as a view without copying. One that crosses blocks
// is joined in m_long: "ab" at the end of one block and "c\n" at the start of the next give "abc".
bool LineReader::next() {
  bool spilled = false;  // the line began in an earlier block; its text is in m_long
  m_long.clear();
  while (true) {
    const char* b = m_view.data() + m_pos;
    const char* e = m_view.data() + m_view.size();
    const char* t = std::find_if(b, e, [](char c) { return c == '\n' || c == '\r'; });
    if (t != e) {
      std::string_view piece(b, static_cast<std::size_t>(t - b));
      m_pos = static_cast<std::size_t>(t - m_view.data()) + 1;
      m_end = *t == '\n' ? "\n" : "\r";
      if (*t == '\r') {
        if (m_pos == m_view.size()) {
          // The "\n" of a "\r\n" may open the next block: keep the line before reading it.
          m_long.append(piece);
          spilled = true;
          // The text is already in m_long, and piece points into the block that refill()
          // overwrites; emptied, it adds nothing at the append below.
          piece = {};
          // If the next block starts with another character, m_pos stays 0 and that character
          // opens the next line. If there is no next block, the "\r" ended the last line.
          if (refill() && m_view[0] == '\n') {
            m_pos = 1;
            m_end = "\r\n";
          }
        } else if (m_view[m_pos] == '\n') {
          ++m_pos;
          m_end = "\r\n";
        }
      }
      if (spilled) {
        m_long.append(piece);
        m_line = m_long;
      } else {
        m_line = piece;
      }
      break;
    }
    const std::string_view rest(b, static_cast<std::size_t>(e - b));
    if (m_stream) {
      m_long.append(rest);
      m_pos = m_view.size();
      // Stays false when nothing was left over, so an input ending in a line end does not produce
      // an extra empty line: "a\n" is one line.
      if (!rest.empty()) spilled = true;
      if (refill()) continue;
    } else {
      m_pos = m_view.size();
    }
    // The end of the input: a last line without a line end, or no line.
    if (!spilled && rest.empty()) return false;
    // After a refill rest no longer points at valid text, but a non-empty rest from a file has set
    // spilled, so m_long is used. For text in memory rest is still good.
    m_line = spilled ? std::string_view(m_long) : rest;
    m_end = "";
    break;
  }
  ++m_number;
  if (m_number == 1 && !m_keepBom) m_line = withoutByteOrderMark(m_line);
  return true;
}

Records readRecords(LineReader& in, const RecordFormat& format) {
  const std::string& file = in.file();
  const std::vector<FieldKind> kinds = parsePattern(format.pattern);
  // The check for an empty pattern also keeps the loop below finite: without fields nothing would
  // advance the cursor.
  if (kinds.empty() || kinds.size() != format.names.size()) {
    throw std::logic_error("The record pattern \"" + std::string(format.pattern) +
                           "\" and its field names do not match.");
  }
  Records rec;
  rec.columns.resize(kinds.size());
  Cursor cur(in);
  const std::string word(format.recordWord);
  while (cur.skipBlanks()) {
    const std::size_t number = rec.size() + 1;
    const std::size_t startLine = cur.line();
    for (std::size_t f = 0; f < kinds.size(); ++f) {
      // Messages are built only on failure: a large file must not pay for them.
      // A field's own line for a bad field; the record's first line for one cut short.
      auto where = [&](std::size_t line) {
        return std::string(file) + ", " + word + " " + std::to_string(number) + " (line " +
               std::to_string(line) + ")";
      };
      // The first field was already found by the loop condition, so the input may end between
      // records but not inside one.
      if (f > 0 && !cur.skipBlanks()) {
        std::string missing;
        for (std::size_t g = f; g < kinds.size(); ++g) {
          missing += (g > f ? ", " : "") + std::string(format.names[g]);
        }
        throw std::runtime_error(where(startLine) + " is cut short: the file ends after " +
                                 std::to_string(f) + " of its " + std::to_string(kinds.size()) +
                                 " fields; missing: " + missing + ".");
      }
      const std::string_view tok = cur.token();
      auto field = [&] {
        return "the field " + std::string(format.names[f]) + " is " + showText(tok);
      };
      if (kinds[f] == FieldKind::Character) {
        // The size counts bytes, so a character that UTF-8 writes in several bytes is refused too.
        if (tok.size() != 1) {
          throw std::runtime_error(where(cur.line()) + ": " + field() +
                                   ", but it must be one character.");
        }
        rec.columns[f].characters.push_back(tok[0]);
      } else {
        if (numberLength(tok) != tok.size()) {
          throw std::runtime_error(where(cur.line()) + ": " + field() + ", which is not a number.");
        }
        const double value = numberValue(tok);
        // The value is tested, not the spelling: "3.0" and "1e3" pass as whole numbers. An
        // overflowing "%d" field fails here as well, which leaves the check below to "%f" fields.
        if (kinds[f] == FieldKind::WholeNumber &&
            !(std::isfinite(value) && value == std::trunc(value))) {
          throw std::runtime_error(where(cur.line()) + ": " + field() +
                                   ", which is not a whole number.");
        }
        // An overflowing time or size would send the integration to infinity.
        if (!std::isfinite(value)) {
          throw std::runtime_error(where(cur.line()) + ": " + field() +
                                   ", which is too large a number.");
        }
        rec.columns[f].numbers.push_back(value);
      }
      cur.advance(tok.size());
    }
    // Added only once all fields are stored, so size() counts complete records and the columns
    // match it in length.
    rec.lines.push_back(startLine);
  }
  return rec;
}

Records readRecords(std::string_view text, std::string_view file, const RecordFormat& format) {
  LineReader in(text, file);
  return readRecords(in, format);
}

KeyValueLines readKeyValueLines(LineReader& in) {
  KeyValueLines out;
  while (in.next()) {
    const std::string_view line = in.line();
    bool blank = true;
    for (char c : line) blank = blank && isBlank(c);
    if (blank) continue;
    // Only the first "=" splits: "a=b=c" gives key "a" and value "b=c". Neither side is trimmed,
    // so "relt =1" has the key "relt " with its blank, which parseSettings does not recognise.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      throw std::runtime_error(in.file() + ", line " + std::to_string(in.number()) + ": " +
                               showText(line) + " has no \"=\"; each line must read key=value.");
    }
    out.keys.emplace_back(line.substr(0, eq));
    out.values.emplace_back(line.substr(eq + 1));
    out.lines.push_back(in.number());
  }
  return out;
}

KeyValueLines readKeyValueLines(std::string_view text, std::string_view file) {
  LineReader in(text, file);
  return readKeyValueLines(in);
}

bool readLeadingNumbers(std::string_view line, std::vector<double>& out, std::string_view file,
                        std::size_t lineNumber) {
  std::size_t i = 0;
  while (true) {
    while (i < line.size() && isBlank(line[i])) ++i;
    if (i == line.size()) return false;
    const std::size_t n = numberLength(line.substr(i));
    // For "12 abc" this leaves 12 in out and returns true. A word like "1,5" does start with a
    // number, so it passes here and is refused by the next check.
    if (n == 0) return true;  // a word that is not a number ends the numbers
    if (i + n < line.size() && !isBlank(line[i + n])) {
      std::size_t end = i + n;
      while (end < line.size() && !isBlank(line[end])) ++end;
      throw std::runtime_error(std::string(file) + ", line " + std::to_string(lineNumber) + ": " +
                               showText(line.substr(i, end - i)) +
                               " is not a number: a number must be followed by white space or "
                               "the line end.");
    }
    out.push_back(numberValue(line.substr(i, n)));
    i += n;
  }
}

std::vector<double> readNumbersUntilText(LineReader& in) {
  std::vector<double> out;
  while (in.next()) {
    // Text stops the reading for good: "1 2", then "3 x 4", then "5" on separate lines give 1, 2,
    // 3.
    if (readLeadingNumbers(in.line(), out, in.file(), in.number())) break;
  }
  return out;
}

std::vector<double> readNumbersUntilText(std::string_view text, std::string_view file) {
  LineReader in(text, file);
  return readNumbersUntilText(in);
}

}  // namespace inputs
