// The rhythm of a finished run read back from its result files.
#include "analysis/run_rhythm.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "inputs/pattern_reader.h"
#include "inputs/steps.h"
#include "model/names.h"

namespace analysis {

namespace {

/// The rows of blank-separated numbers of a result file, read line by line within the input
/// limit; a field that is not a finite decimal number is refused, naming its line and field.
std::vector<std::vector<double>> readNumbers(const std::filesystem::path& file) {
  std::error_code ec;
  // The error_code overload keeps a failed lookup from throwing its own exception, so an
  // unreachable path gets the same message as a missing file.
  if (!std::filesystem::is_regular_file(file, ec))
    throw std::runtime_error(file.string() + " is missing or is not a regular file.");
  std::vector<std::vector<double>> rows;
  inputs::readInput(file.string(), [&](inputs::LineReader& in) {
    while (in.next()) {
      std::vector<double> row;
      std::string_view rest = in.line();
      // The field number counts from 1 and serves the error message only. The loop ends when
      // nothing but blanks is left, so trailing blanks make no extra field.
      for (std::size_t field = 1;; ++field) {
        while (!rest.empty() && inputs::isBlank(rest.front())) rest.remove_prefix(1);
        if (rest.empty()) break;
        const std::size_t len = inputs::numberLength(rest);
        const double x = len > 0 ? inputs::numberValue(rest.substr(0, len)) : 0;
        // A number must be followed by a blank or the line's end: in "1.5x" a number of length 3
        // is followed by 'x', so the whole field is refused instead of being read as 1.5.
        if (len == 0 || (len < rest.size() && !inputs::isBlank(rest[len])) || !std::isfinite(x))
          throw std::runtime_error(file.string() + ", line " + std::to_string(in.number()) +
                                   ", field " + std::to_string(field) + ": " +
                                   inputs::showText(rest.substr(0, rest.find_first_of(" \t"))) +
                                   " is not a finite number.");
        row.push_back(x);
        rest.remove_prefix(len);
      }
      // A blank line still adds an empty row. That keeps row k equal to line k + 1, which
      // measureRun relies on when it pairs files row by row and names lines in its errors.
      rows.push_back(std::move(row));
    }
  });
  return rows;
}

/// The text of a whole file read within the input limit.
std::string readText(const std::filesystem::path& file) {
  std::string text;
  inputs::readInput(file.string(), [&](inputs::LineReader& in) {
    while (in.next()) {
      // Every line gets a '\n' after it, because jsonField and jsonWarnings recognise a key by the
      // line break and two spaces in front of it.
      text += in.line();
      text += '\n';
    }
  });
  return text;
}

/// The JSON string starting at text[pos] (a '"'), unescaped; pos is left after it.
std::string jsonString(const std::string& text, std::size_t& pos, const std::string& file) {
  std::string out;
  for (++pos; pos < text.size() && text[pos] != '"'; ++pos) {
    if (text[pos] != '\\') {
      out += text[pos];
      continue;
    }
    // A backslash as the last character leaves pos at the end of the text, so the check after the
    // loop reports the string as unended.
    if (++pos >= text.size()) break;
    switch (text[pos]) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'u':
        out += '?';  // control characters only: the record writes no other escapes
        // With the 'u' at index 10 the four hex digits are at 11 to 14; this moves pos to 14 and
        // the loop's own step to 15. If the text is cut short, pos passes its end and the check
        // below throws.
        pos += 4;
        break;
      default:
        // An escaped quote or backslash stands for itself. Because it is consumed here, an escaped
        // quote doesn't end the loop.
        out += text[pos];
    }
  }
  if (pos >= text.size()) throw std::runtime_error(file + ": a string does not end.");
  ++pos;
  return out;
}

/// The string value of a top-level key of run.json, or nothing when it has none.
std::optional<std::string> jsonField(const std::string& text, const std::string& key,
                                     const std::string& file) {
  // The exact two-space indent restricts the match to top-level keys, and the quote after the
  // colon to string values: a key holding a number or null counts as absent.
  std::size_t pos = text.find("\n  \"" + key + "\": \"");
  if (pos == std::string::npos) return std::nullopt;
  // The search goes past the colon first, since the nearest quote after pos is the one that opens
  // the key, not the value.
  pos = text.find('"', text.find(':', pos));
  return jsonString(text, pos, file);
}

/// The strings of run.json's "warnings" list.
std::vector<std::string> jsonWarnings(const std::string& text, const std::string& file) {
  std::vector<std::string> out;
  std::size_t pos = text.find("\n  \"warnings\": [");
  if (pos == std::string::npos) return out;
  pos = text.find('[', pos) + 1;
  while (pos < text.size()) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == ',' || text[pos] == '\n')) ++pos;
    // Stops at the closing bracket or at anything that isn't a string; the check after the loop
    // tells the two apart. An empty list gets here at once and returns no warnings.
    if (pos >= text.size() || text[pos] != '"') break;
    out.push_back(jsonString(text, pos, file));
  }
  if (pos >= text.size() || text[pos] != ']')
    throw std::runtime_error(file + ": its warnings are not a list of strings.");
  return out;
}

/// A run.csv: its header's names and its rows of numbers (NaN, Inf accepted), each as long as
/// the header. Throws naming the line and field of a bad value.
struct RunCsv {
  std::vector<std::string> header;
  std::vector<std::vector<double>> rows;
};

RunCsv readRunCsv(const std::filesystem::path& file) {
  RunCsv csv;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec))
    throw std::runtime_error(file.string() + " is missing or is not a regular file.");
  inputs::readInput(file.string(), [&](inputs::LineReader& in) {
    while (in.next()) {
      std::vector<std::string_view> fields;
      std::string_view rest = in.line();
      // Left in place, the '\r' of a CRLF file would become part of the last column's name, and
      // would make the last number of each row fail the full-length test below.
      if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
      for (;;) {
        const std::size_t comma = rest.find(',');
        // Without a further comma, find gives npos and substr takes the rest, so n commas give n +
        // 1 fields; "1,2," ends with an empty third one, which is refused as a number.
        fields.push_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      if (csv.header.empty() && csv.rows.empty() && in.number() == 1) {
        for (auto f : fields) csv.header.emplace_back(f);
        // measureRunCsv takes column 0 as the time, column 1 as the light and the rest as series
        // purely by position, so this order is checked here.
        if (csv.header.size() < 2 || csv.header[0] != "time" || csv.header[1] != "light")
          throw std::runtime_error(file.string() +
                                   ", line 1: the header must start with time,light.");
        continue;
      }
      if (fields.size() != csv.header.size())
        throw std::runtime_error(file.string() + ", line " + std::to_string(in.number()) + ": " +
                                 std::to_string(fields.size()) + " fields where the header has " +
                                 std::to_string(csv.header.size()) + ".");
      std::vector<double> row;
      for (std::size_t k = 0; k < fields.size(); ++k) {
        // strtod needs a terminated string, and the view runs on into the next field, hence the
        // copy.
        const std::string f(fields[k]);
        char* end = nullptr;
        // For "NaN" strtod isn't called and end stays null, so the test below must look at the
        // text before it compares end. Otherwise end has to reach the end of the field: "1.5h"
        // stops at 'h' and is refused.
        const double x = f == "NaN" ? std::nan("") : std::strtod(f.c_str(), &end);
        // A missing value is NaN, but a time must be a finite number.
        const bool unread = f != "NaN" && (f.empty() || end != f.c_str() + f.size());
        if (unread || (k == 0 && !std::isfinite(x)))
          throw std::runtime_error(file.string() + ", line " + std::to_string(in.number()) +
                                   ", field " + std::to_string(k + 1) + " (" + csv.header[k] +
                                   "): " + inputs::showText(fields[k]) + " is not a number.");
        row.push_back(x);
      }
      csv.rows.push_back(std::move(row));
    }
  });
  if (csv.header.empty()) throw std::runtime_error(file.string() + " is empty.");
  return csv;
}

// Writes the shortest decimal that reads back as the same double, so 0.1 stays "0.1" and nothing
// is lost to rounding. NaN and infinities are spelled in a form that readRunCsv also accepts.
std::string csvNum(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-Inf" : "Inf";
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, x);
  // to_chars writes no terminating zero, so the string is built from the range it returns.
  return std::string(buf, r.ptr);
}

/// A text field of a CSV: quoted when it holds a comma, a quote or a line end.
std::string csvText(const std::string& s) {
  // Quotes inside a quoted field are doubled: say "hi" becomes "say ""hi""". Text with none of the
  // special characters is returned unchanged.
  if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// For tables meant to be read: rounded by fmt, which must take exactly one double, with "-" for a
// value that wasn't measured.
std::string num(double x, const char* fmt = "%.6g") {
  if (std::isnan(x)) return "-";
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, x);
  return buf;
}

/// A `vantik run` folder measured: run.csv's columns, its light column as the schedule.
RunRhythm measureRunCsv(const std::filesystem::path& dir, const RhythmOptions& options) {
  const RunCsv csv = readRunCsv(dir / "run.csv");
  RunRhythm r;
  r.rows = csv.rows.size();
  r.endTime = csv.rows.empty() ? std::nan("") : csv.rows.back()[0];
  std::vector<double> t, light;
  // Becomes true at the first light value that isn't NaN. A column of nothing but NaN records no
  // light, so no schedule is looked for and r.light keeps its defaults.
  bool lit = false;
  for (std::size_t k = 0; k < csv.rows.size(); ++k) {
    // Equal neighbouring times are let through; only a step back is refused.
    if (k > 0 && csv.rows[k][0] < t.back())
      throw std::runtime_error((dir / "run.csv").string() + ", line " + std::to_string(k + 2) +
                               ": the times go back.");
    t.push_back(csv.rows[k][0]);
    // NaN is taken as dark. It compares unequal even to itself, so if it were passed on, each such
    // row could count as a switch; as 0, the values NaN, 0, 1 hold a single switch.
    light.push_back(std::isnan(csv.rows[k][1]) ? 0 : csv.rows[k][1]);
    lit = lit || !std::isnan(csv.rows[k][1]);
  }
  // Dropping time and light makes names[c] belong to columns[c], both taken from CSV column c + 2.
  r.names.assign(csv.header.begin() + 2, csv.header.end());
  const std::filesystem::path record = dir / "run.json";
  std::error_code ec;
  if (std::filesystem::is_regular_file(record, ec)) {
    const std::string text = readText(record);
    const auto status = jsonField(text, "status", record.string());
    const auto message = jsonField(text, "message", record.string());
    // The message is kept only when a status is present and differs from "ok", so a successful run
    // leaves returnMessage empty.
    if (status && *status != "ok" && message) r.returnMessage = *message;
    r.warnings = jsonWarnings(text, record.string());
  }
  RhythmOptions o = options;
  if (lit) {
    r.light = findLightsOn(t, light);
    // The three values are replaced together, so that ZT 0 and the last event belong to the same
    // schedule as the period. For a regular schedule this also clears a lastEvent given by the
    // caller. Without a recorded period the caller's values stand.
    if (r.light.period) {
      o.schedulePeriod = r.light.period;
      o.lightsOn = r.light.zt0;
      o.lastEvent = r.light.lastIrregular;
    }
  }
  // One buffer serves all columns: each pass overwrites every element before measuring.
  std::vector<double> v(t.size());
  for (std::size_t c = 0; c + 2 < csv.header.size(); ++c) {
    for (std::size_t k = 0; k < t.size(); ++k) v[k] = csv.rows[k][c + 2];
    r.columns.push_back(measureRhythm(t, v, o));
  }
  return r;
}

}  // namespace

// Handles both folder layouts and fills the same RunRhythm from either. Text files are paired by
// row, so their line counts must agree, and a mismatch throws before anything is measured. Names
// and codes are optional: without them the columns are still measured.
RunRhythm measureRun(const std::filesystem::path& dir, const RhythmOptions& options) {
  namespace fs = std::filesystem;
  {
    std::error_code ec;
    // Time.txt takes precedence when both layouts are present. With neither, readNumbers below
    // throws and names Time.txt.
    if (!fs::exists(dir / "Time.txt", ec) && fs::exists(dir / "run.csv", ec))
      return measureRunCsv(dir, options);
  }
  const auto time = readNumbers(dir / "Time.txt");
  const auto data = readNumbers(dir / "Data.txt");
  if (time.size() != data.size())
    throw std::runtime_error((dir / "Time.txt").string() + " has " + std::to_string(time.size()) +
                             " lines but " + (dir / "Data.txt").string() + " has " +
                             std::to_string(data.size()) + ": the run's files do not match.");
  RunRhythm r;
  r.rows = time.size();
  // The last row can be empty when the file ends in a blank line, and the one-value check comes
  // only in the loop below, so it is tested before [0] is read.
  r.endTime = time.empty() || time.back().empty() ? std::nan("") : time.back()[0];
  std::vector<double> t;
  for (std::size_t k = 0; k < time.size(); ++k) {
    // This comes before any use of time[k][0], which an empty row doesn't have.
    if (time[k].size() != 1)
      throw std::runtime_error((dir / "Time.txt").string() + ", line " + std::to_string(k + 1) +
                               ": one time per line is expected.");
    if (k > 0 && time[k][0] < t.back())
      throw std::runtime_error((dir / "Time.txt").string() + ", line " + std::to_string(k + 1) +
                               ": the times go back.");
    t.push_back(time[k][0]);
  }
  // The first row sets the width and the loop holds every other row to it, which keeps data[k][c]
  // in range when the columns are copied out below.
  const std::size_t cols = data.empty() ? 0 : data[0].size();
  for (std::size_t k = 0; k < data.size(); ++k)
    if (data[k].size() != cols)
      throw std::runtime_error((dir / "Data.txt").string() + ", line " + std::to_string(k + 1) +
                               ": " + std::to_string(data[k].size()) + " values where line 1 has " +
                               std::to_string(cols) + ".");

  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().extension() != ".ops") continue;
    // Codes already present mean an earlier .ops file supplied them. Leaving the loop after
    // clearing matters: a third file would otherwise fill them again.
    if (!r.codes.empty()) {
      r.codes.clear();  // two models: the codes are not known
      break;
    }
    for (const auto& row : readNumbers(entry.path()))
      for (double c : row) r.codes.push_back(c);
  }
  // Codes are matched to data columns by position, so a different count makes them useless.
  // Afterwards the list is either empty or has one code per column, which lets the two table
  // writers index it after testing only for empty.
  if (r.codes.size() != cols) r.codes.clear();
  std::string model;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.path().extension() == ".ops") model = entry.path().stem().string();
  // Without codes the names stay empty too, and the tables print a placeholder for each column.
  if (!r.codes.empty()) r.names = model::Names::forFolder(dir, model).outputColumns(r.codes);

  RhythmOptions o = options;
  if (fs::exists(dir / "LD.txt")) {
    const auto ld = readNumbers(dir / "LD.txt");
    if (ld.size() != t.size())
      throw std::runtime_error((dir / "LD.txt").string() + " has " + std::to_string(ld.size()) +
                               " lines where Time.txt has " + std::to_string(t.size()) + ".");
    std::vector<double> light;
    light.reserve(ld.size());
    // Only the first value of a line is used, and a blank line counts as dark, so light keeps one
    // entry per time.
    for (const auto& row : ld) light.push_back(row.empty() ? 0 : row[0]);
    r.light = findLightsOn(t, light);
    if (r.light.period) {
      o.schedulePeriod = r.light.period;
      o.lightsOn = r.light.zt0;
      o.lastEvent = r.light.lastIrregular;
    }
  }
  // A run that did not reach its end (or a search's outcome) says so in ReturnMsg.txt.
  if (fs::is_regular_file(dir / "ReturnMsg.txt", ec)) {
    inputs::readInput((dir / "ReturnMsg.txt").string(), [&](inputs::LineReader& in) {
      while (in.next()) {
        // The lines are joined with spaces because rhythmTableTsv puts the message inside a single
        // '#' line; a line break in it would start a line that reads as data.
        if (!r.returnMessage.empty()) r.returnMessage += ' ';
        r.returnMessage += std::string(in.line());
      }
    });
  }
  std::vector<double> v(t.size());
  for (std::size_t c = 0; c < cols; ++c) {
    for (std::size_t k = 0; k < t.size(); ++k) v[k] = data[k][c];
    r.columns.push_back(measureRhythm(t, v, o));
  }
  return r;
}

// Notes come first, as lines starting with '#', then the header and one row per measured column.
// Values are rounded for reading, and "-" marks what wasn't measured; rhythmCsv gives the same
// fields at full precision.
std::string rhythmTableTsv(const RunRhythm& r) {
  std::string out;
  for (const std::string& w : r.warnings) out += "# warning (run.json): " + w + "\n";
  if (!r.returnMessage.empty()) {
    // rfind with start position 0 can match only at the very beginning, so this is a prefix test;
    // the same words later in the message don't count.
    if (r.returnMessage.rfind("The run stopped early", 0) == 0)
      out += "# the run stopped early, so these measures end at its last recorded time, " +
             num(r.endTime, "%.6g") + " h (ReturnMsg.txt: " + r.returnMessage + ")\n";
    else
      out += "# ReturnMsg.txt: " + r.returnMessage + "\n";
  }
  // The cases go from most to least known: a period with irregular events, a regular period,
  // lights-on without a period, no lights-on at all. Each later case relies on the earlier ones
  // having failed.
  if (r.light.period && r.light.lastIrregular)
    out += "# light-dark schedule: lights on every " + num(*r.light.period, "%.4f") +
           " h apart from irregular events, the last at " + num(*r.light.lastIrregular, "%.4f") +
           " h; ZT 0 at " + num(r.light.zt0, "%.4f") + " h; measured on the cycles after it\n";
  else if (r.light.period)
    out += "# light-dark schedule: lights on every " + num(*r.light.period, "%.4f") +
           " h, first at " + num(r.light.zt0, "%.4f") + " h (ZT 0)\n";
  else if (!r.light.lightsOn.empty())
    out += "# the light comes on once, at " + num(r.light.lightsOn.front(), "%.4f") +
           " h: no schedule period, so no ZT and no entrainment\n";
  else
    out += "# no light-dark schedule (constant light or no LD.txt): no ZT and no entrainment\n";
  // The order here must match the order of the fields appended in the loop below, and the header
  // in rhythmCsv.
  out +=
      "column\tname\tcode\tkind\tperiod_h\tperiod_spread_h\tmean\tamplitude\tdamping\tpeak_zt\t"
      "entrained\tverdict\tperiod_se_h\tperiod_method\trepeats_cycles\n";
  for (std::size_t c = 0; c < r.columns.size(); ++c) {
    const Rhythm& x = r.columns[c];
    // Names can be fewer than the columns, hence the index check. The peak_zt field is phase, the
    // single value for the last peak, not the peakZT list. The method is printed only for an
    // oscillating series, because its default would otherwise claim a peak-to-peak estimate that
    // was never made.
    out += std::to_string(c + 1) + "\t" + (c < r.names.size() ? r.names[c] : "-") + "\t" +
           (r.codes.empty() ? "-" : num(r.codes[c])) + "\t" + kindName(x.kind) + "\t" +
           num(x.period, "%.6f") + "\t" + num(x.periodSpread, "%.3g") + "\t" + num(x.mean) + "\t" +
           num(x.amplitude) + "\t" + num(x.damping, "%.4f") + "\t" + num(x.phase, "%.4f") + "\t" +
           (x.entrained ? (*x.entrained ? "yes" : "no") : "-") + "\t" + x.verdict + "\t" +
           num(x.periodSE, "%.2g") + "\t" +
           (x.kind == Rhythm::Kind::Oscillating ? methodName(x.method) : "-") + "\t" +
           (x.repeatCycles > 0 ? std::to_string(x.repeatCycles) : "-") + "\n";
  }
  return out;
}

// Same columns in the same order as rhythmTableTsv, but for programs: no '#' lines, numbers
// unrounded, NaN for anything missing, and text quoted where needed.
std::string rhythmCsv(const RunRhythm& r) {
  const double nan = std::nan("");
  std::string out =
      "column,name,code,kind,period_h,period_spread_h,mean,amplitude,damping,peak_zt,entrained,"
      "verdict,period_se_h,period_method,repeats_cycles\n";
  for (std::size_t c = 0; c < r.columns.size(); ++c) {
    const Rhythm& x = r.columns[c];
    out += std::to_string(c + 1) + "," + (c < r.names.size() ? csvText(r.names[c]) : "NaN") + "," +
           csvNum(r.codes.empty() ? nan : r.codes[c]) + "," + kindName(x.kind);
    // These run in header order from period_h to entrained. Entrainment becomes a number so the
    // column stays numeric: 1 for yes, 0 for no, NaN when it couldn't be judged.
    for (double v : {x.period, x.periodSpread, x.mean, x.amplitude, x.damping, x.phase,
                     x.entrained ? (*x.entrained ? 1.0 : 0.0) : nan}) {
      out.push_back(',');
      out += csvNum(v);
    }
    out.push_back(',');
    out += csvText(x.verdict);
    out.push_back(',');
    out += csvNum(x.periodSE);
    out.push_back(',');
    out += x.kind == Rhythm::Kind::Oscillating ? methodName(x.method) : "NaN";
    out.push_back(',');
    // 0 means that no repetition was found, so it is written as missing and not as a count.
    out += x.repeatCycles > 0 ? std::to_string(x.repeatCycles) : "NaN";
    out.push_back('\n');
  }
  return out;
}

}  // namespace analysis
