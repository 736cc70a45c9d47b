// `vantik plot`: a picture of a `vantik run` output (run.csv) by gnuplot: the named curves over
// time with the dark intervals shaded, or a double-plotted actogram of one output.
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "analysis/report.h"
#include "app/commands.h"
#include "scan/csv.h"

namespace fs = std::filesystem;

namespace app {
namespace {

// Walks the PATH entries from left to right and returns the first one that holds an executable
// gnuplot, or an empty string, which the plot command turns into its exit code 5.
std::string gnuplotOnPath() {
  const char* path = std::getenv("PATH");
  if (!path) return "";
  const std::string all = path;
  // With "/usr/bin:/bin" (13 characters) the first colon is at 8, giving "/usr/bin"; pos becomes
  // 9, no colon follows, so the size stands in for it and gives "/bin"; pos becomes 14 and the
  // loop ends.
  for (std::size_t pos = 0; pos <= all.size();) {
    const std::size_t colon = std::min(all.find(':', pos), all.size());
    const fs::path candidate = fs::path(all.substr(pos, colon - pos)) / "gnuplot";
    // An empty PATH entry leaves the bare name "gnuplot" with no parent path, and is passed over
    // rather than taken as the current folder.
    if (!candidate.parent_path().empty() && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate.string();
    }
    pos = colon + 1;
  }
  return "";
}

// A run.csv read back: its column names and rows of numbers.
struct RunTable {
  std::vector<std::string> names;
  // Each row is as long as names, which readRunCsv enforces, so an index from column() fits every
  // row. Index 0 is the time and 1 the light.
  std::vector<std::vector<double>> rows;
  // Returns the first match when a name occurs twice. The file serves only the error message.
  std::size_t column(const std::string& name, const fs::path& file) const {
    for (std::size_t j = 0; j < names.size(); ++j) {
      if (names[j] == name) return j;
    }
    throw std::runtime_error(file.string() + " has no column \"" + name + "\".");
  }
};

// Reads the whole table into memory and throws, naming the file, on anything the drawing code
// could not index: a wrong header, a row of another width or too few rows.
RunTable readRunCsv(const fs::path& file) {
  std::ifstream in(file);
  if (!in) {
    throw std::runtime_error("Cannot read " + file.string() +
                             ": give the folder of a `vantik run` output.");
  }
  RunTable t;
  std::string line;
  if (!std::getline(in, line)) throw std::runtime_error(file.string() + " is empty.");
  t.names = scan::splitCsvLine(line);
  // Three columns are the least that leave an output to draw after time and light.
  if (t.names.size() < 3 || t.names[0] != "time" || t.names[1] != "light") {
    throw std::runtime_error(file.string() + " does not start with the columns time,light.");
  }
  for (std::size_t n = 2; std::getline(in, line); ++n) {
    const auto cells = scan::splitCsvLine(line);
    if (cells.size() != t.names.size()) {
      throw std::runtime_error(file.string() + ", line " + std::to_string(n) + ": " +
                               std::to_string(cells.size()) + " fields, not " +
                               std::to_string(t.names.size()) + ".");
    }
    std::vector<double> row;
    row.reserve(cells.size());
    for (const auto& c : cells) row.push_back(std::strtod(c.c_str(), nullptr));
    t.rows.push_back(std::move(row));
  }
  // The callback takes the first and last row's times as the ends of the run, so it needs two
  // rows.
  if (t.rows.size() < 2) throw std::runtime_error(file.string() + " holds fewer than two rows.");
  return t;
}

// A title gnuplot shows as it is: only letters, digits, '_' and '.'.
std::string plain(const std::string& s) {
  std::string out;
  // Any other character becomes a space, quotes and slashes included, so a column name can neither
  // end a quoted title in the script nor add a folder to the actogram's file name.
  for (char c : s) out.push_back(std::isalnum(static_cast<unsigned char>(c)) || c == '.' ? c : ' ');
  return out;
}

std::string number(double v) {
  std::string s;
  scan::appendNumber(s, v);
  return s;
}

// Runs gnuplot on a script in dir, drawing into `png` through a temporary name.
void drawWith(const std::string& gnuplot, const fs::path& dir, const std::string& script,
              const fs::path& png) {
  // Flushed before the fork because the child inherits a copy of the buffers, and its freopen
  // would write out pending text a second time.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("Cannot start gnuplot.");
  if (pid == 0) {
    // The script names its data and output files relative to the result folder, so the child must
    // be there before gnuplot starts. A failure here or in execl ends the child with 127, which
    // the parent reports as a failed drawing.
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    std::freopen("/dev/null", "w", stdout);
    ::execl(gnuplot.c_str(), "gnuplot", "-e", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const fs::path tmp = dir / ".plot.png.tmp";
  std::error_code ec;
  // A zero exit status is not enough: the temporary picture must exist too. On failure it is
  // removed and an earlier picture at png stays as it was.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !fs::exists(tmp, ec)) {
    fs::remove(tmp, ec);
    throw std::runtime_error("gnuplot could not draw " + png.string() + ".");
  }
  fs::rename(tmp, png, ec);
  if (ec) throw std::runtime_error("Cannot write " + png.string() + ": " + ec.message() + ".");
}

}  // namespace

// The options write into args while the command line is parsed, and the callback runs after this
// function has returned; the shared pointer it captures keeps args alive until then.
void addPlotCommand(CLI::App& app) {
  struct Args {
    std::string dir;
    std::vector<std::string> columns;
    std::string actogram;
    double period = 24;
    double darkBelow = 0;
  };
  auto args = std::make_shared<Args>();
  CLI::App* cmd = app.add_subcommand(
      "plot",
      "Draws a `vantik run` output (RESULT_DIR/run.csv) with gnuplot: run.png, the named "
      "curves over time with the dark intervals shaded, or with --actogram NAME "
      "actogram-NAME.png, a double-plotted actogram (black where NAME is above its mean).");
  cmd->add_option("RESULT_DIR", args->dir, "Folder of a `vantik run` output")->required();
  cmd->add_option("--columns", args->columns, "Outputs to draw (default: the first five)")
      ->delimiter(',');
  cmd->add_option("--actogram", args->actogram, "The output of a double-plotted actogram");
  cmd->add_option("--period", args->period, "Hours per actogram row")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  cmd->add_option("--dark-below", args->darkBelow, "Light at or below this is dark")
      ->capture_default_str();
  cmd->callback([args] {
    const std::string gnuplot = gnuplotOnPath();
    if (gnuplot.empty()) {
      throw CommandExit(5, "gnuplot is not installed (apt-get install gnuplot): nothing drawn.");
    }
    const fs::path dir = args->dir;
    const RunTable t = readRunCsv(dir / "run.csv");
    const double t0 = t.rows.front()[0], t1 = t.rows.back()[0];
    std::string data;
    if (args->actogram.empty()) {
      std::vector<std::size_t> cols;
      if (args->columns.empty()) {
        // Outputs start at index 2, after time and light; a table with fewer than five outputs
        // gives them all.
        for (std::size_t j = 2; j < t.names.size() && cols.size() < 5; ++j) cols.push_back(j);
      } else {
        for (const auto& c : args->columns) cols.push_back(t.column(c, dir / "run.csv"));
      }
      for (const auto& r : t.rows) {
        data += number(r[0]);
        for (std::size_t j : cols) data += " " + number(r[j]);
        data += "\n";
      }
      std::string script =
          "set terminal pngcairo size 1200,560; set output '.plot.png.tmp'; "
          "set xlabel 'time (h), dark intervals shaded'; set ylabel 'level'; "
          "set key outside right; set xrange [" +
          number(t0) + ":" + number(t1) + "]; ";
      // Dark intervals from the recorded light: from the first dark row to the next light one.
      double from = NAN;
      for (const auto& r : t.rows) {
        // The limit is inclusive, so the default of 0 counts a light of exactly 0 as dark. A NaN
        // in from means that no dark interval is open: with dark rows from 12 h and the next light
        // row at 24 h, the rectangle spans 12 to 24.
        const bool dark = r[1] <= args->darkBelow;
        if (dark && std::isnan(from)) from = r[0];
        if (!dark && !std::isnan(from)) {
          script += "set object rect from " + number(from) + ", graph 0 to " + number(r[0]) +
                    ", graph 1 behind fc rgb '#e4e4e4' fs solid noborder; ";
          from = NAN;
        }
      }
      // A run that ends in the dark has no light row to close its last interval, so the end of the
      // run closes it.
      if (!std::isnan(from)) {
        script += "set object rect from " + number(from) + ", graph 0 to " + number(t1) +
                  ", graph 1 behind fc rgb '#e4e4e4' fs solid noborder; ";
      }
      script += "plot ";
      for (std::size_t k = 0; k < cols.size(); ++k) {
        // gnuplot counts columns from 1 and the time is column 1, so the first curve (k = 0) is in
        // column 2.
        script += (k ? ", " : "") + std::string("'.plot.dat' using 1:") + std::to_string(k + 2) +
                  " with lines lw 1.5 title '" + plain(t.names[cols[k]]) + "'";
      }
      analysis::writeFilesAtomically(dir, {{".plot.dat", data}});
      drawWith(gnuplot, dir, script, dir / "run.png");
      fs::remove(dir / ".plot.dat");
      std::printf("Written: %s\n", (dir / "run.png").c_str());
      return;
    }
    // The actogram: bins of a quarter hour, black above the mean, each row two periods.
    const std::size_t j = t.column(args->actogram, dir / "run.csv");
    double sum = 0;
    for (const auto& r : t.rows) sum += r[j];
    const double mean = sum / static_cast<double>(t.rows.size());
    // The bin scales with the period so that a row always holds 96 of them: 0.25 h for 24 h, 0.125
    // h for 12 h.
    const double bin = args->period / 96;
    // Only whole periods are drawn: a run of 100 h at 24 h gives 4, and its last 4 h are left out.
    const auto days = static_cast<std::size_t>(std::floor((t1 - t0) / args->period));
    if (days < 2) throw std::runtime_error("An actogram needs a run of two periods or more.");
    std::vector<double> level(days * 96, 0);
    std::size_t k = 0;
    for (std::size_t b = 0; b < level.size(); ++b) {
      // Each bin is sampled at its centre, from the last row at or before that time. The centres
      // only increase, so k moves forward through rows in time order and never restarts.
      const double at = t0 + (static_cast<double>(b) + 0.5) * bin;
      while (k + 1 < t.rows.size() && t.rows[k + 1][0] <= at) ++k;
      level[b] = t.rows[k][j] > mean ? 1 : 0;
    }
    // Line d holds periods d and d + 1, so each period but the first and last appears twice, and
    // there is one line fewer than periods. The last index read, (days - 2) * 96 + 191, is the
    // last element of level.
    for (std::size_t d = 0; d + 1 < days; ++d) {
      for (std::size_t b = 0; b < 192; ++b) {
        if (b) data.push_back(' ');
        data += number(level[d * 96 + b]);
      }
      data += "\n";
    }
    const std::string png = "actogram-" + plain(args->actogram) + ".png";
    const std::string script =
        "set terminal pngcairo size 800,700; set output '.plot.png.tmp'; unset colorbox; "
        "set palette defined (0 'white', 1 'black'); set xrange [0:" +
        number(2 * args->period) + "]; set yrange [" + number(static_cast<double>(days - 1) - 0.5) +
        ":-0.5]; "
        "set xlabel 'hours (two periods per row)'; set ylabel 'period'; set title '" +
        plain(args->actogram) +
        " above its mean, double-plotted'; plot '.plot.dat' matrix using ($1*" + number(bin) +
        "):2:3 with image notitle";
    analysis::writeFilesAtomically(dir, {{".plot.dat", data}});
    drawWith(gnuplot, dir, script, dir / png);
    fs::remove(dir / ".plot.dat");
    std::printf("Written: %s\n", (dir / png).c_str());
  });
}

}  // namespace app
