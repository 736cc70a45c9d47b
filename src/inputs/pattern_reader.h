// The one tokenizer of the input files. It reads a file's text, held whole in memory, with the
// few field kinds the record patterns need: whole numbers ("%d"), decimal numbers ("%f"), one
// character ("%c"), key=value lines ("%[^=]%*c%[^\n]"), numbers up to the first text, and
// lines. Every malformed piece raises a std::runtime_error naming the file, the record or line
// and what was found there. Nothing here allocates more than a constant times the text size.
#pragma once

#include <cstddef>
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

/// Applies the pattern over and over from the start of the text to its end. Fields are
/// separated by white space, line ends included. Fails on a field that is not of its kind (a
/// "%d" that is not a whole number, a "%f" that is not a finite number, a "%c" of more than one
/// character) and on a last record cut short.
Records readRecords(std::string_view text, std::string_view file, const RecordFormat& format);

/// Settings lines "key=value": the key is everything before the first "=", the value
/// everything after it to the line end. A carriage return before the line end is dropped,
/// lines holding only white space are skipped, a line without "=" fails naming its number.
struct KeyValueLines {
  std::vector<std::string> keys;
  std::vector<std::string> values;
  std::vector<std::size_t> lines;
};
KeyValueLines readKeyValueLines(std::string_view text, std::string_view file);

/// Reads numbers one after the other, as "%f" read again and again, up to the end of the text
/// or to the first text that does not start with a number; what follows is not looked at.
std::vector<double> readNumbersUntilText(std::string_view text);

/// The numbers at the start of one line, up to its end or to text that does not start with a
/// number, appended to out.
void readLeadingNumbers(std::string_view line, std::vector<double>& out);

/// Splits text into its lines. With keepEnds each line keeps its "\n" (a last line without
/// one stays without); otherwise the line end is removed. An empty text has no line.
std::vector<std::string_view> splitLines(std::string_view text, bool keepEnds);

}  // namespace inputs
