// The parsers of every input file, built on the pattern reader, and the cutting of the
// simulated interval into time spans.
#include "inputs/readers.h"

#include <algorithm>
#include <stdexcept>

#include "context/message.h"
#include "inputs/pattern_reader.h"

namespace inputs {

namespace {

/// Checks that a whole-number field names an entry of a vector of `size` entries.
int entryNumber(double value, std::size_t size, std::string_view file, std::size_t record,
                std::size_t line, std::string_view what, std::string_view vector) {
  // Written as a negated range so that a NaN is refused too; with size 0 no number passes.
  if (!(value >= 1 && value <= static_cast<double>(size))) {
    std::string range = size == 0 ? "holds no " + std::string(what) + "s"
                                  : "holds " + std::string(what) + "s 1 to " + std::to_string(size);
    throw std::runtime_error(std::string(file) + ", record " + std::to_string(record) + " (line " +
                             std::to_string(line) + "): " + std::string(what) + " number " +
                             context::num(value) + " is outside the " + std::string(vector) +
                             ", which " + range + ".");
  }
  // The cast loses nothing, because the "%d" pattern has already refused fractions. The number
  // stays 1-based, as in the file.
  return static_cast<int>(value);
}

}  // namespace

Settings parseSettings(std::string_view text) {
  LineReader in(text, "Settings.txt");
  return parseSettings(in);
}

Settings parseSettings(LineReader& in) {
  // All lines are split before any is interpreted, so one without "=" fails the whole call and no
  // partly filled settings are returned.
  const KeyValueLines lines = readKeyValueLines(in);
  Settings s;
  for (std::size_t row = 0; row < lines.keys.size(); ++row) {
    const std::string& key = lines.keys[row];
    const std::string& val = lines.values[row];
    // Whole, case-sensitive keys; the last line of a key wins; other keys are skipped.
    if (key == "maxStep") {
      // Blanks around the number are accepted. Text that is not a number is stored as NaN without
      // an error here, while a key that does not occur leaves the field at its initial value.
      s.run.maxStep = textToNumber(val);
    } else if (key == "relt") {
      s.run.relt = textToNumber(val);
    } else if (key == "abst") {
      s.run.abst = textToNumber(val);
    } else if (key == "refine") {
      s.run.refine = textToNumber(val);
    } else if (key == "solver") {
      // Text settings are kept exactly as written after the "=", blanks included: "solver= x"
      // stores " x".
      s.run.ODESolver = val;
    } else if (key == "NMax") {
      s.run.NMax = val;
    } else if (key == "breakpoints") {
      s.run.breakpoints = val;
    } else if (key == "digits") {
      s.run.digits = val;
    } else if (key == "jacobian") {
      s.run.jacobian = val;
    } else if (key == "envFile") {
      // An "envFile=" line stores an empty string, which differs from no such line, where the
      // optional stays unset.
      s.envFile = val;
    }
  }
  return s;
}

std::vector<double> parseOps(LineReader& in) {
  Records r = readRecords(in, {"%d", {"output code"}, "entry"});
  // The column exists even for an empty file, since readRecords sizes the columns from the
  // pattern; the result is then an empty vector.
  return std::move(r.columns[0].numbers);
}

std::vector<double> parseOps(std::string_view text, std::string_view file) {
  LineReader in(text, file);
  return parseOps(in);
}

std::vector<double> parseNumbers(LineReader& in) { return readNumbersUntilText(in); }

std::vector<double> parseNumbers(std::string_view text, std::string_view file) {
  LineReader in(text, file);
  return parseNumbers(in);
}

LightDark parseLightDark(std::string_view text) {
  LineReader in(text, "LD.txt");
  return parseLightDark(in);
}

// Line breaks matter here, unlike in parseTemperature: each line with leading numbers is one row,
// and the first such line fixes the count that the others must match.
LightDark parseLightDark(LineReader& in) {
  LightDark ld;
  std::vector<double> row;
  std::size_t firstLine = 0;
  while (in.next()) {
    // readLeadingNumbers appends, so the numbers of the previous line must go first.
    row.clear();
    // The result is ignored on purpose of the format: words after the numbers are skipped, so "0 1
    // 1 note" gives the row 0, 1, 1. A number with characters attached still throws.
    readLeadingNumbers(in.line(), row, in.file(), in.number());
    if (row.empty()) continue;  // an empty line or one that starts with text
    const std::size_t k = in.number() - 1;
    // No rows yet means this is the first line with numbers; its number is kept for the message
    // about a later mismatch.
    if (ld.table.rows() == 0) {
      ld.table.reset(0, row.size());
      firstLine = k + 1;
    } else if (row.size() != ld.table.cols()) {
      throw std::runtime_error(
          "LD.txt, line " + std::to_string(k + 1) + ": " + std::to_string(row.size()) +
          " numbers, but line " + std::to_string(firstLine) + " holds " +
          std::to_string(ld.table.cols()) + "; every row must have the same count of numbers.");
    }
    ld.table.appendRow(row);
  }
  // The first column is not counted, so three columns give 2. The cast comes before the
  // subtraction because an unsigned 0 less 1 would wrap round instead of giving -1.
  ld.valueCount = static_cast<double>(ld.table.cols()) - 1;
  return ld;
}

context::Table parseTemperature(std::string_view text) {
  LineReader in(text, "Temp.txt");
  return parseTemperature(in);
}

context::Table parseTemperature(LineReader& in) {
  // Pairs may run over line ends; an odd count of numbers fails in readRecords as a record cut
  // short.
  Records r = readRecords(in, {"%f %f", {"time", "temperature"}, "pair"});
  context::Table t(r.size(), 2);
  for (std::size_t k = 0; k < r.size(); ++k) {
    t.at(k, 0) = r.columns[0].numbers[k];
    t.at(k, 1) = r.columns[1].numbers[k];
  }
  return t;
}

std::vector<std::string> parseVern(std::string_view text) {
  LineReader in(text, "Vern.txt");
  return parseVern(in);
}

std::vector<std::string> parseVern(LineReader& in) {
  in.keepByteOrderMark();  // the lines go back out unchanged
  std::vector<std::string> lines;
  while (in.next()) {
    // A copy is needed because the reader's view is valid only until the next call of next().
    std::string line(in.line());
    // The end is added as the file wrote it, so "\r\n" and a last line without an end both
    // survive.
    line += in.end();
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<context::ParamPerturbation> parseParamPerturbations(std::string_view text,
                                                                std::string_view file,
                                                                std::size_t numParams) {
  LineReader in(text, file);
  return parseParamPerturbations(in, numParams);
}

std::vector<context::ParamPerturbation> parseParamPerturbations(LineReader& in,
                                                                std::size_t numParams) {
  const std::string& file = in.file();
  const Records r = readRecords(
      in, {"%d %f %f %f %c", {"param_no", "t_on", "t_off", "pet_size", "pet_type"}, "record"});
  std::vector<context::ParamPerturbation> out(r.size());
  for (std::size_t i = 0; i < r.size(); ++i) {
    // The column indexes follow the order of the fields in the pattern, so the two must change
    // together. i + 1 gives the same record number that readRecords uses in its own messages.
    out[i].param = entryNumber(r.columns[0].numbers[i], numParams, file, i + 1, r.lines[i],
                               "parameter", "parameter vector of Params.txt");
    out[i].on = r.columns[1].numbers[i];
    out[i].off = r.columns[2].numbers[i];
    out[i].size = r.columns[3].numbers[i];
    // A "%c" column fills characters and leaves numbers empty, so this field must be read from
    // characters.
    out[i].type = r.columns[4].characters[i];
  }
  return out;
}

std::vector<double> perturbedParams(const std::vector<context::ParamPerturbation>& records) {
  std::vector<double> numbers;
  numbers.reserve(records.size());
  for (const auto& rec : records) numbers.push_back(rec.param);
  // unique removes only neighbouring duplicates, so the sort has to come first: 5, 2, 5 becomes 2,
  // 5, 5 and then 2, 5.
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  return numbers;
}

std::vector<context::StatePerturbation> parseStatePerturbations(std::string_view text,
                                                                std::string_view file,
                                                                std::size_t numStates) {
  LineReader in(text, file);
  return parseStatePerturbations(in, numStates);
}

std::vector<context::StatePerturbation> parseStatePerturbations(LineReader& in,
                                                                std::size_t numStates) {
  const std::string& file = in.file();
  const Records r =
      readRecords(in, {"%d %f %f %c", {"state_no", "t_on", "pet_size", "pet_type"}, "record"});
  std::vector<context::StatePerturbation> out(r.size());
  for (std::size_t i = 0; i < r.size(); ++i) {
    // The records keep their file order, which cutTimespans relies on when it compares neighbours.
    out[i].state = entryNumber(r.columns[0].numbers[i], numStates, file, i + 1, r.lines[i], "state",
                               "state vector");
    out[i].time = r.columns[1].numbers[i];
    out[i].size = r.columns[2].numbers[i];
    out[i].type = r.columns[3].characters[i];
  }
  return out;
}

// Record times 5, 5, 12 with tmax 24 give the spans 0 to 5, 5 to 12 and 12 to 24. Without records
// the whole interval is one span.
Timespans cutTimespans(const std::vector<context::StatePerturbation>& records, double tmax) {
  if (records.empty()) return {{0.0, tmax}};
  Timespans spans;
  // File order, nothing sorted or clipped: each span starts where the one before it ended,
  // and every start is a copy of a record time (or 0), so state_t matches them exactly.
  if (records.front().time > 0) spans.push_back({0.0, records.front().time});
  for (std::size_t i = 0; i + 1 < records.size(); ++i) {
    // Several records may share one time; skipping equal neighbours avoids a span of zero length.
    // The comparison is exact because the times are copied, not computed.
    if (records[i].time != records[i + 1].time)
      spans.push_back({records[i].time, records[i + 1].time});
  }
  // The last record opens a closing span only when it lies before tmax; one exactly at tmax adds
  // none, as that span would have no length.
  if (records.back().time < tmax) spans.push_back({records.back().time, tmax});
  return spans;
}

}  // namespace inputs
