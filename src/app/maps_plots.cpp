// The maps' pictures.
#include "app/maps_plots.h"

#include <cmath>
#include <cstdio>

#include "analysis/report.h"
#include "app/gnuplot.h"

namespace app {

namespace {

// Ten significant digits without trailing zeros, so 24.0 becomes "24". The longest result, with
// sign, point and exponent, fits well within the buffer.
std::string num(double x) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.10g", x);
  return buf;
}

}  // namespace

// Draws from a branch.csv that must already be in dir. The column numbers depend on the number of
// outputs: with two, the amplitudes are columns 3 and 4, the multipliers 5 to 10 and the stability
// flag 11, which is 2 + 9.
bool plotBranch(const std::string& dir, const maps::ClockBranch& b, std::string* why) {
  // branch.csv: the parameter, the period, one amplitude per output, six multiplier columns,
  // the stability flag.
  const std::string stable = "$" + std::to_string(b.codes.size() + 9);
  const std::string name = maps::branchParameterName(b.param);
  std::string marks;
  // Arrows and labels draw their tags from one counter, so the first bifurcation gets arrow 1 and
  // label 2, the second arrow 3 and label 4.
  int tag = 1;
  for (const maps::Bifurcation& x : b.branch.bifurcations) {
    marks += "set arrow " + std::to_string(tag++) + " from first " + num(x.p) +
             ", graph 0 to first " + num(x.p) + ", graph 1 nohead dt 3 lc rgb '#888888'; ";
    marks += "set label " + std::to_string(tag++) + " '" + maps::kindName(x.kind) + "' at first " +
             num(x.p) + ", graph 0.95 rotate by 90 right offset -0.6,0 font ',9'; ";
  }
  // Plots the same column twice, solid where the flag is 1 and dashed where it is 0. NaN breaks
  // the line in the rows of the other kind, so a stable stretch is not joined across an unstable
  // one.
  const auto curve = [&](const std::string& y, const std::string& colour, const char* title) {
    return "'branch.csv' using 1:(" + stable + " == 1 ? " + y +
           " : NaN) skip 1 with lines lw 2 lc " + "rgb '" + colour + "' title '" + title +
           " (stable)', '' using 1:(" + stable + " == 0 ? " + y +
           " : NaN) skip 1 with lines lw 2 dt 2 lc rgb '" + colour + "' title '" + title +
           " (unstable)'";
  };
  PlotRequest plot;
  plot.terminal = "pngcairo size 900,640";
  // The marks are set before the first plot and never unset, so both panels show them.
  plot.commands =
      "set datafile separator ','; set multiplot layout 2,1 title '" +
      std::string(b.forced ? "Entrained orbit" : "Free-running orbit") + " continued in " + name +
      "'; set grid; set key bottom right; set offsets graph 0.04, graph 0.04, 0, 0; " + marks +
      "set xlabel '" + name + "'; " +
      // The entrained orbit's period is the schedule's: its leading multiplier
      // says more.
      (b.forced ? "set ylabel 'largest |multiplier|'; plot " +
                      curve("$" + std::to_string(b.codes.size() + 5), "#1f5fa8", "|mu1|") +
                      ", 1 with lines dt 3 lc rgb '#888888' notitle"
                : "set ylabel 'period (h)'; plot " + curve("$2", "#1f5fa8", "period")) +
      "; set ylabel 'amplitude (output 1)'; plot " + curve("$3", "#b8452a", "amplitude") +
      "; unset multiplot";
  return drawPlot(dir, "branch.png", plot, why);
}

// Expects jetlag.csv in dir already, but writes the actogram's data itself. The picture has one
// phase panel followed by one actogram per shift.
bool plotJetlag(const std::string& dir, const maps::JetlagResult& r, std::string* why) {
  const double T = r.period;
  std::string tsv = "# shift\tday\thour\tlevel\n";
  for (const maps::JetlagTrace& t : r.traces) {
    for (std::size_t i = 0; i < t.times.size(); ++i) {
      // Rounding down, not towards zero, keeps the hour between 0 and T before the shift too. With
      // T = 24, time 30 gives row 2 at hour 6, and time -5 gives row 0 at hour 19.
      const double day = std::floor(t.times[i] / T);
      tsv += num(t.shift) + "\t" + num(day + 1) + "\t" + num(t.times[i] - day * T) + "\t" +
             num(t.levels[i]) + "\n";
    }
    // Two blank lines end a data set in gnuplot, so "index k" below selects the trace of shift k.
    tsv += "\n\n";
  }
  analysis::writeFilesAtomically(dir, {{"jetlag-actogram.tsv", tsv}});
  const std::size_t n = r.traces.size();
  // The first trace sets the day axis for all the actograms; 1 only keeps the range valid when
  // there are no traces.
  const double days = r.traces.empty() ? 1 : static_cast<double>(r.traces[0].days.size());
  std::string phases, actograms;
  for (std::size_t k = 0; k < n; ++k) {
    char shift[32];
    std::snprintf(shift, sizeof shift, "%+g h", r.traces[k].shift);
    // The phases of successive shifts are two columns apart: shift 0 is in column 2, shift 1 in
    // column 4.
    phases += std::string(k ? ", " : "") + "'jetlag.csv' using 1:" + std::to_string(2 + 2 * k) +
              " skip 1 with linespoints pt 7 ps 0.8 lw 2 title 'shift " + shift + "'";
    actograms += "set title 'actogram, shift " + std::string(shift) +
                 "'; plot 'jetlag-actogram.tsv' index " + std::to_string(k) +
                 " using 3:2:4 with points pt 5 ps 0.35 lc palette notitle; ";
  }
  PlotRequest plot;
  // 450 pixels for each panel, so two shifts give three panels and a width of 1350.
  plot.terminal = "pngcairo size " + std::to_string(450 * (n + 1)) + ",520";
  // The separator changes from comma to whitespace between the CSV and the tab-separated actogram
  // data. The actograms' day range runs from high to low, for 30 days from 30.5 to -1.5, so that
  // later days lie further down and the days before the shift show at the top.
  plot.commands =
      "set multiplot layout 1," + std::to_string(n + 1) +
      "; set datafile separator ','; set grid; set key bottom right; set xlabel 'day after the "
      "shift'; set ylabel 'ZT of the daily peak (h)'; set yrange [0:" +
      num(T) + "]; set title 'phase of output " + std::to_string(r.column + 1) + "'; plot " +
      phases + ", " + num(r.entrainedPhase) +
      " with lines dt 2 lc rgb '#555555' title 'entrained'; set datafile separator whitespace; "
      "unset grid; set xlabel 'h since the lights-on at the shift'; set ylabel 'day'; set xrange "
      "[0:" +
      num(T) + "]; set yrange [" + num(days + 0.5) +
      ":-1.5]; set palette defined (0 'white', 1 '#222222'); "
      "unset colorbox; " +
      actograms + "unset multiplot";
  return drawPlot(dir, "jetlag.png", plot, why);
}

}  // namespace app
