// The tokenizer of the input files: number grammar, record patterns, settings lines and lines.
#include "inputs/pattern_reader.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "inputs/steps.h"

namespace inputs {

namespace {

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::size_t digitsFrom(std::string_view s, std::size_t i) {
  while (i < s.size() && isDigit(s[i])) ++i;
  return i;
}

enum class FieldKind { WholeNumber, Number, Character };

std::vector<FieldKind> parsePattern(std::string_view pattern) {
  std::vector<FieldKind> kinds;
  std::size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == ' ') {
      ++i;
      continue;
    }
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

/// Walks a text field by field, keeping the line number for messages.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : m_text(text) {}

  /// Skips white space; tells whether a field follows.
  bool skipBlanks() {
    while (m_pos < m_text.size() && isBlank(m_text[m_pos])) {
      if (m_text[m_pos] == '\n') ++m_line;
      ++m_pos;
    }
    return m_pos < m_text.size();
  }

  /// The text from here to the next white space (the field as the file writes it).
  std::string_view token() const {
    std::size_t end = m_pos;
    while (end < m_text.size() && !isBlank(m_text[end])) ++end;
    return m_text.substr(m_pos, end - m_pos);
  }

  void advance(std::size_t n) { m_pos += n; }
  std::size_t line() const { return m_line; }

 private:
  std::string_view m_text;
  std::size_t m_pos = 0;
  std::size_t m_line = 1;
};

}  // namespace

std::string_view withoutByteOrderMark(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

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
    if (digits > 0) i = fracEnd;  // a lone "." is no number
  }
  if (digits == 0) return 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    const std::size_t expEnd = digitsFrom(s, j);
    if (expEnd > j) i = expEnd;  // "1e" is the number 1 followed by text
  }
  return i;
}

double numberValue(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc() && end == body.data() + body.size()) return value;
  // Out of range (or a form from_chars does not take): strtod gives the infinity or the
  // underflowed value that a reader of such a file expects.
  return std::strtod(std::string(s).c_str(), nullptr);
}

double textToNumber(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  const std::size_t n = numberLength(text);
  if (n == 0 || n != text.size()) return std::nan("");
  return numberValue(text);
}

std::string showText(std::string_view s) {
  constexpr std::size_t kShown = 40;
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size() && i < kShown; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (s.size() > kShown) out += "...";
  return out + "\"";
}

Records readRecords(std::string_view text, std::string_view file, const RecordFormat& format) {
  const std::vector<FieldKind> kinds = parsePattern(format.pattern);
  if (kinds.empty() || kinds.size() != format.names.size()) {
    throw std::logic_error("The record pattern \"" + std::string(format.pattern) +
                           "\" and its field names do not match.");
  }
  Records rec;
  rec.columns.resize(kinds.size());
  Cursor cur(text);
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
    rec.lines.push_back(startLine);
  }
  return rec;
}

std::vector<std::string_view> splitLines(std::string_view text, bool keepEnds) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start + (keepEnds ? 1 : 0)));
    start = nl + 1;
  }
  return lines;
}

KeyValueLines readKeyValueLines(std::string_view text, std::string_view file) {
  KeyValueLines out;
  const std::vector<std::string_view> lines = splitLines(text, false);
  for (std::size_t k = 0; k < lines.size(); ++k) {
    std::string_view line = lines[k];
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    bool blank = true;
    for (char c : line) blank = blank && isBlank(c);
    if (blank) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      throw std::runtime_error(std::string(file) + ", line " + std::to_string(k + 1) + ": " +
                               showText(line) + " has no \"=\"; each line must read key=value.");
    }
    out.keys.emplace_back(line.substr(0, eq));
    out.values.emplace_back(line.substr(eq + 1));
    out.lines.push_back(k + 1);
  }
  return out;
}

void readLeadingNumbers(std::string_view text, std::vector<double>& out) {
  std::size_t i = 0;
  while (true) {
    while (i < text.size() && isBlank(text[i])) ++i;
    const std::size_t n = numberLength(text.substr(i));
    if (n == 0) break;  // the end of the text, or text that is not a number
    out.push_back(numberValue(text.substr(i, n)));
    i += n;
  }
}

std::vector<double> readNumbersUntilText(std::string_view text) {
  std::vector<double> out;
  readLeadingNumbers(text, out);
  return out;
}

}  // namespace inputs
