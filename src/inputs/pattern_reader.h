// The one tokenizer of the input files. It reads a file line by line, from text in memory or
// from an open file read block by block, with the few field kinds the record patterns need:
// whole numbers ("%d"), decimal numbers ("%f"), one character ("%c"), key=value lines
// ("%[^=]%*c%[^\n]"), numbers up to the first text, and lines. A line ends at "\n", "\r\n" or
// a lone "\r". Every malformed piece raises a std::runtime_error naming the file, the record or
// line and what was found there. Only the current line is held, so memory follows the numbers
// kept, not the size of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace inputs {

/// White space between fields: blank, tab, line end, carriage return, vertical tab, form feed.
constexpr bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

/// The text without a leading UTF-8 byte-order mark, which editors on some systems write at the
/// start of a text file and which would otherwise hide the file's first key or number.
std::string_view withoutByteOrderMark(std::string_view text);

/// Length of the longest decimal number at the start of s: optional sign, digits with an
/// optional fraction (at least one digit in all), optional exponent. 0 when s starts with none.
std::size_t numberLength(std::string_view s);

/// The value of a text that numberLength accepts whole. Overflow gives an infinity, underflow
/// the nearest representable value, as strtod does.
double numberValue(std::string_view s);

/// A piece of file text as a message shows it: in quotes, cut to a readable length, with
/// control and non-ASCII bytes written as \xNN.
std::string showText(std::string_view s);

/// The lines of a text in memory or of an open file, one at a time.
class LineReader {
 public:
  /// Reads the lines of `text`, which must outlive the reader. `file` names it in messages.
  LineReader(std::string_view text, std::string_view file);
  /// Reads the lines of an open file, at most `maxBytes` bytes: a file that holds more when it
  /// is read (one that grows while it is read) fails with a message. The reader does not close
  /// the file.
  LineReader(std::FILE* f, std::string_view file, std::uint64_t maxBytes);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  /// Moves to the next line; false at the end of the input. A UTF-8 byte-order mark at the
  /// start of the first line is dropped unless keepByteOrderMark() was called.
  bool next();
  /// The current line without its line end; valid until the next call of next().
  std::string_view line() const { return m_line; }
  /// The current line's end as written: "\n", "\r\n", "\r", or "" for a last line without one.
  std::string_view end() const { return m_end; }
  /// The current line's number, from 1.
  std::size_t number() const { return m_number; }
  const std::string& file() const { return m_file; }
  void keepByteOrderMark() { m_keepBom = true; }

 private:
  bool refill();

  std::string m_file;
  std::FILE* m_stream = nullptr;
  std::uint64_t m_maxBytes = 0;
  std::uint64_t m_read = 0;
  std::string m_block;      // the block of the file read last
  std::string_view m_view;  // the text in memory, or the block
  std::size_t m_pos = 0;
  std::string m_long;  // a line that spans blocks
  std::string_view m_line;
  std::string_view m_end;
  std::size_t m_number = 0;
  bool m_keepBom = false;
};

/// One record pattern of the files: fields "%d", "%f" and "%c" separated by blanks, with the
/// name of each field and the word that a message uses for one record.
struct RecordFormat {
  std::string_view pattern;
  std::vector<std::string_view> names;
  std::string_view recordWord;
};

/// The fields of every record, one column per field in file order; a "%c" column keeps its
/// characters, the others their numbers.
struct Records {
  struct Column {
    std::vector<double> numbers;
    std::string characters;
  };
  std::vector<Column> columns;
  std::vector<std::size_t> lines;  ///< the line on which each record starts, from 1

  std::size_t size() const { return lines.size(); }
};

/// Applies the pattern over and over from the start of the input to its end. Fields are
/// separated by white space, line ends included. Fails on a field that is not of its kind (a
/// "%d" that is not a whole number, a "%f" that is not a finite number, a "%c" of more than one
/// character) and on a last record cut short.
Records readRecords(LineReader& in, const RecordFormat& format);
Records readRecords(std::string_view text, std::string_view file, const RecordFormat& format);

/// Settings lines "key=value": the key is everything before the first "=", the value
/// everything after it to the line end. Lines holding only white space are skipped, a line
/// without "=" fails naming its number.
struct KeyValueLines {
  std::vector<std::string> keys;
  std::vector<std::string> values;
  std::vector<std::size_t> lines;
};
KeyValueLines readKeyValueLines(LineReader& in);
KeyValueLines readKeyValueLines(std::string_view text, std::string_view file);

/// The numbers at the start of one line, up to its end or to a word that does not start with a
/// number, appended to out; true when the line went on with such a word. A number followed by
/// characters other than white space ("1,5", "0x1p3", "1e5e5") is refused, naming the file,
/// the line and the text.
bool readLeadingNumbers(std::string_view line, std::vector<double>& out, std::string_view file,
                        std::size_t lineNumber);

/// Reads numbers one after the other, over line ends, up to the end of the input or to the
/// first word that does not start with a number; what follows is not read. Numbers with
/// trailing characters are refused as by readLeadingNumbers.
std::vector<double> readNumbersUntilText(LineReader& in);
std::vector<double> readNumbersUntilText(std::string_view text, std::string_view file = "text");

}  // namespace inputs
