// The rhythm of a finished run read back from its result files.
#include "analysis/run_rhythm.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "inputs/pattern_reader.h"
#include "inputs/steps.h"

namespace analysis {

namespace {

/// The rows of blank-separated numbers of a result file, read line by line within the input
/// limit; a field that is not a finite decimal number is refused, naming its line and field.
std::vector<std::vector<double>> readNumbers(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec))
    throw std::runtime_error(file.string() + " is missing or is not a regular file.");
  std::vector<std::vector<double>> rows;
  inputs::readInput(file.string(), [&](inputs::LineReader& in) {
    while (in.next()) {
      std::vector<double> row;
      std::string_view rest = in.line();
      for (std::size_t field = 1;; ++field) {
        while (!rest.empty() && inputs::isBlank(rest.front())) rest.remove_prefix(1);
        if (rest.empty()) break;
        const std::size_t len = inputs::numberLength(rest);
        const double x = len > 0 ? inputs::numberValue(rest.substr(0, len)) : 0;
        if (len == 0 || (len < rest.size() && !inputs::isBlank(rest[len])) || !std::isfinite(x))
          throw std::runtime_error(file.string() + ", line " + std::to_string(in.number()) +
                                   ", field " + std::to_string(field) + ": " +
                                   inputs::showText(rest.substr(0, rest.find_first_of(" \t"))) +
                                   " is not a finite number.");
        row.push_back(x);
        rest.remove_prefix(len);
      }
      rows.push_back(std::move(row));
    }
  });
  return rows;
}

std::string num(double x, const char* fmt = "%.6g") {
  if (std::isnan(x)) return "-";
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, x);
  return buf;
}

}  // namespace

RunRhythm measureRun(const std::filesystem::path& dir, const RhythmOptions& options) {
  namespace fs = std::filesystem;
  const auto time = readNumbers(dir / "Time.txt");
  const auto data = readNumbers(dir / "Data.txt");
  if (time.size() != data.size())
    throw std::runtime_error((dir / "Time.txt").string() + " has " + std::to_string(time.size()) +
                             " lines but " + (dir / "Data.txt").string() + " has " +
                             std::to_string(data.size()) + ": the run's files do not match.");
  RunRhythm r;
  r.rows = time.size();
  r.endTime = time.empty() || time.back().empty() ? std::nan("") : time.back()[0];
  std::vector<double> t;
  for (std::size_t k = 0; k < time.size(); ++k) {
    if (time[k].size() != 1)
      throw std::runtime_error((dir / "Time.txt").string() + ", line " + std::to_string(k + 1) +
                               ": one time per line is expected.");
    if (k > 0 && time[k][0] < t.back())
      throw std::runtime_error((dir / "Time.txt").string() + ", line " + std::to_string(k + 1) +
                               ": the times go back.");
    t.push_back(time[k][0]);
  }
  const std::size_t cols = data.empty() ? 0 : data[0].size();
  for (std::size_t k = 0; k < data.size(); ++k)
    if (data[k].size() != cols)
      throw std::runtime_error((dir / "Data.txt").string() + ", line " + std::to_string(k + 1) +
                               ": " + std::to_string(data[k].size()) + " values where line 1 has " +
                               std::to_string(cols) + ".");

  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().extension() != ".ops") continue;
    if (!r.codes.empty()) {
      r.codes.clear();  // two models: the codes are not known
      break;
    }
    for (const auto& row : readNumbers(entry.path()))
      for (double c : row) r.codes.push_back(c);
  }
  if (r.codes.size() != cols) r.codes.clear();

  RhythmOptions o = options;
  if (fs::exists(dir / "LD.txt")) {
    const auto ld = readNumbers(dir / "LD.txt");
    if (ld.size() != t.size())
      throw std::runtime_error((dir / "LD.txt").string() + " has " + std::to_string(ld.size()) +
                               " lines where Time.txt has " + std::to_string(t.size()) + ".");
    std::vector<double> light;
    light.reserve(ld.size());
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

std::string rhythmTableTsv(const RunRhythm& r) {
  std::string out;
  if (!r.returnMessage.empty()) {
    if (r.returnMessage.rfind("The run stopped early", 0) == 0)
      out += "# the run stopped early, so these measures end at its last recorded time, " +
             num(r.endTime, "%.6g") + " h (ReturnMsg.txt: " + r.returnMessage + ")\n";
    else
      out += "# ReturnMsg.txt: " + r.returnMessage + "\n";
  }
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
  out +=
      "column\tcode\tkind\tperiod_h\tperiod_spread_h\tmean\tamplitude\tdamping\tpeak_zt\t"
      "entrained\tverdict\tperiod_se_h\tperiod_method\trepeats_cycles\n";
  for (std::size_t c = 0; c < r.columns.size(); ++c) {
    const Rhythm& x = r.columns[c];
    out += std::to_string(c + 1) + "\t" + (r.codes.empty() ? "-" : num(r.codes[c])) + "\t" +
           kindName(x.kind) + "\t" + num(x.period, "%.6f") + "\t" + num(x.periodSpread, "%.3g") +
           "\t" + num(x.mean) + "\t" + num(x.amplitude) + "\t" + num(x.damping, "%.4f") + "\t" +
           num(x.phase, "%.4f") + "\t" + (x.entrained ? (*x.entrained ? "yes" : "no") : "-") +
           "\t" + x.verdict + "\t" + num(x.periodSE, "%.2g") + "\t" +
           (x.kind == Rhythm::Kind::Oscillating ? methodName(x.method) : "-") + "\t" +
           (x.repeatCycles > 0 ? std::to_string(x.repeatCycles) : "-") + "\n";
  }
  return out;
}

}  // namespace analysis
