// `vantik entrainment`: the region of 1:1 entrainment in the (T, light) or (T, photoperiod)
// plane from classified runs, its edges bracketed by bisection in T and then located and
// continued as fold and torus curves of the forced orbit, and the phase of entrainment over the
// grid, written as region.csv, phase.csv and entrainment.png.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "analysis/report.h"
#include "app/analysis_options.h"
#include "app/commands.h"
#include "app/gnuplot.h"
#include "app/output_lock.h"
#include "maps/entrainment_map.h"

namespace app {

namespace {

/// "A:B" (or one number A, for A:A) into its two ends; throws naming the option.
std::pair<double, double> range(const std::string& text, const char* option) {
  // Without a colon find returns npos, so substr takes the whole text as the first end and the
  // second end copies it: "12" gives 12 and 12, "20:28" gives 20 and 28. The ends come back in the
  // order typed; nothing here sorts them.
  const std::size_t colon = text.find(':');
  try {
    std::size_t used = 0;
    const std::string a = text.substr(0, colon),
                      b = colon == std::string::npos ? a : text.substr(colon + 1);
    const double x = std::stod(a, &used);
    // stod stops quietly at the first character it can't use, so the count it consumed must equal
    // the length. This refuses "20h", and also "1:2:3", whose second part "2:3" is read only as
    // far as the 2.
    if (used != a.size()) throw std::invalid_argument(a);
    const double y = std::stod(b, &used);
    if (used != b.size()) throw std::invalid_argument(b);
    return {x, y};
  } catch (const std::logic_error&) {
    // stod's own invalid_argument and out_of_range both derive from logic_error, as do the two
    // throws above, so each bad input ends in this one message with the option's name and the full
    // text.
    throw std::invalid_argument(std::string(option) + " takes FROM:TO (two numbers), not '" + text +
                                "'.");
  }
}

}  // namespace

// Declares the options, then leaves the work to a callback that CLI11 runs once the subcommand has
// been parsed. The callback turns the texts and numbers into one EntrainmentRequest, computes the
// map, writes the tables, prints a summary and draws the picture last.
void addEntrainmentCommand(CLI::App& app) {
  struct Args {
    // The ranges stay as text here because CLI11 only stores them; range() splits them in the
    // callback. An empty photoperiod means that light is the second axis.
    std::string job, out, T = "20:28", light = "0:2", photoperiod;
    // NaN marks a light fraction that was not given, since any ordinary number could be a typed
    // value. It is passed on unchanged in the request.
    double tStep = 1, precision = 0.01, fraction = std::nan("");
    int levels = 5, column = 1;
    unsigned threads = 0;
    AnalysisArgs common;
  };
  // The options hold references to these fields and the callback reads them after this function
  // has returned, so the struct lives on the heap and the callback's copy of the pointer keeps it
  // alive.
  auto args = std::make_shared<Args>();
  // Set before parsing and offered as no option of this command, so orbitRequest receives 240
  // samples.
  args->common.samples = 240;
  CLI::App* cmd = app.add_subcommand(
      "entrainment",
      "The region of 1:1 entrainment in the plane of the schedule's period T and its light "
      "level (or photoperiod): a grid of classified forward runs under square light-dark "
      "schedules, the edges of the region on each level bracketed by bisection in T (each trial "
      "started on the entrained orbit next to it) and typed fold or torus by the leading "
      "Floquet multiplier, then located to 1e-6 h as folds or torus points of the forced orbit "
      "and continued through the levels as curves, and the phase of entrainment (ZT of an "
      "output's peak) over the grid. "
      "Writes region.csv, phase.csv and entrainment.png (with gnuplot); the job's files are "
      "read, never changed.");
  cmd->add_option("JOB_DIR", args->job,
                  "Job folder (Settings.txt, Params.txt, States.txt, LD.txt, <model>.ops)")
      ->required();
  cmd->add_option("--T", args->T, "The schedule's periods FROM:TO, h")->capture_default_str();
  cmd->add_option("--T-step", args->tStep, "Spacing of the grid's periods, h")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  // The option's handle is kept because args->light has a default: the text alone can't tell the
  // callback whether the user typed a light level.
  CLI::Option* lightOption =
      cmd->add_option("--light", args->light,
                      "Light levels FROM:TO (with --photoperiod: the one light level, default the "
                      "job's brightest)")
          ->capture_default_str();
  cmd->add_option("--photoperiod", args->photoperiod,
                  "Photoperiods FROM:TO, h: the second axis instead of the light level");
  cmd->add_option("--levels", args->levels, "Grid values on the second axis, ends included")
      ->capture_default_str()
      ->check(CLI::Range(1, 200));
  cmd->add_option("--light-fraction", args->fraction,
                  "Light axis: the photoperiod as a fraction of T (default: the job's schedule's)");
  cmd->add_option("--precision", args->precision, "Width in T of each edge's final bracket, h")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  cmd->add_option("--column", args->column, "Output column whose peak gives the phase (from 1)")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  cmd->add_option("--threads", args->threads, "Worker threads (default: every core)");
  // This and the next three options fill the shared AnalysisArgs, from which orbitRequest builds
  // the orbit settings in the callback.
  cmd->add_option("--transient", args->common.cycles,
                  "Cycles run forward before each orbit search (5 or more)")
      ->capture_default_str()
      ->check(CLI::Range(5, 100000));
  cmd->add_option("--method", args->common.method,
                  "Integration method (default: the job's solver, or ode45)");
  cmd->add_option("--relt", args->common.relt, "Relative tolerance of the integrations")
      ->capture_default_str()
      ->check(CLI::Range(1e-14, 1e-3));
  cmd->add_option("--abst", args->common.abst, "Absolute tolerance of the integrations")
      ->capture_default_str()
      ->check(CLI::Range(1e-16, 1e-3));
  cmd->add_option("--out", args->out, "Folder of the output files (default: the job folder)");
  cmd->footer(gnuplotHelp());
  cmd->callback([args, lightOption] {
    const std::string out = args->out.empty() ? args->job : args->out;
    // The named object holds the lock until the callback returns, so it covers the tables and the
    // picture as well as the computation.
    const OutputLock lock(out, !args->out.empty());  // before any work; one writer at a time
    const analysis::ClockJob job = analysis::readClockJob(args->job);
    maps::EntrainmentRequest rq;
    rq.orbit = orbitRequest(args->common, job);
    std::tie(rq.tFrom, rq.tTo) = range(args->T, "--T");
    rq.tStep = args->tStep;
    rq.precision = args->precision;
    rq.levels = args->levels;
    // The user counts columns from 1, the request from 0.
    rq.column = args->column - 1;
    rq.threads = args->threads;
    rq.lightFraction = args->fraction;
    if (!args->photoperiod.empty()) {
      rq.photoperiod = true;
      std::tie(rq.levelFrom, rq.levelTo) = range(args->photoperiod, "--photoperiod");
      // Only a typed --light is looked at. The default "0:2" has two different ends and would
      // otherwise make each run with --photoperiod fail the test below.
      if (lightOption->count() > 0) {
        const auto [a, b] = range(args->light, "--light");
        // "1" and "1:1" both pass as one level, while "0:2" is refused.
        if (a != b)
          throw std::invalid_argument("With --photoperiod, --light takes one light level.");
        rq.light = a;
      }
    } else {
      std::tie(rq.levelFrom, rq.levelTo) = range(args->light, "--light");
    }
    // Equal ends leave a single distinct value on the second axis, so "--photoperiod 12" needs one
    // level and not the default five.
    if (rq.levelFrom == rq.levelTo) rq.levels = 1;
    const maps::EntrainmentMap m = maps::entrainmentMap(job, rq);
    // The tables must be in place before drawPlot, because gnuplot reads them by name from the
    // output folder.
    analysis::writeFilesAtomically(
        out, {{"region.csv", maps::regionCsv(m)}, {"phase.csv", maps::phaseCsv(m)}});
    const char* axis = m.photoperiod ? "photoperiod" : "light";
    std::size_t entrained = 0;
    for (const maps::EntrainmentPoint& p : m.grid) entrained += p.entrained;
    std::printf("Grid of %zu runs: %zu entrained 1:1\n", m.grid.size(), entrained);
    for (const maps::EntrainmentEdge& e : m.edges)
      std::printf(
          "  %s %-7g %s edge at T = %.4f h (entrained at %.4f, not at %.4f): %s, |mu| %.4f\n", axis,
          e.level, e.lower ? "lower" : "upper", e.T, e.inside, e.outside, e.kind.c_str(),
          std::abs(e.multiplier));
    // Curve indexes count from 0, so the highest one plus 1 is the number of curves: indexes 0, 0,
    // 1 give 2. With no continued points it stays 0 and the plot loop below adds nothing.
    std::size_t curves = 0;
    for (const maps::EntrainmentEdge& e : m.continued)
      curves = std::max(curves, static_cast<std::size_t>(e.curve) + 1);
    if (!m.continued.empty())
      std::printf("Continued: %zu curve(s) of %zu points of the bifurcation\n", curves,
                  m.continued.size());
    // Of the continued points, only those on a level that also has a bisected edge are printed, so
    // the two results can be compared. The match is exact equality of the levels; the count
    // printed above includes the points left out here.
    for (const maps::EntrainmentEdge& e : m.continued) {
      bool grid = false;
      for (const maps::EntrainmentEdge& b : m.edges) grid = grid || b.level == e.level;
      if (grid)
        std::printf("  %s %-7g %s edge at T = %.6f h: %s, multiplier %.6f%+.6fi (error %.1g h)\n",
                    axis, e.level, e.lower ? "lower" : "upper", e.T, e.kind.c_str(),
                    e.multiplier.real(), e.multiplier.imag(), e.error);
    }
    for (const std::string& n : m.notes) std::printf("  Note: %s\n", n.c_str());
    // gnuplot runs inside the output folder, so bare file names suffice. "every ::1" skips the
    // header row, and 1/0 is an undefined value that gnuplot leaves out, which lets one file feed
    // several differently styled sets of points. Column 2 is the horizontal axis and column 1 the
    // vertical.
    PlotRequest plot;
    plot.commands =
        std::string("set datafile separator ','; set xlabel 'T (h)'; set ylabel '") +
        (m.photoperiod ? "photoperiod (h)" : "light") +
        "'; set cblabel 'phase of entrainment (ZT, h)'; set key outside; "
        "plot 'phase.csv' every ::1 using 2:($3==1?$1:1/0):5 with points pt 5 ps 2 "
        "lc palette title 'entrained 1:1', 'phase.csv' every ::1 using 2:($3==0?$1:1/0) "
        "with points pt 6 ps 1.5 lc rgb 'gray' title 'not entrained', 'region.csv' "
        "every ::1 using 2:(strcol(11) eq 'bisection' ? $1 : 1/0) with points pt 7 ps 1 lc rgb "
        "'black' title 'edges (bisection)'";
    // Each curve is a plot element of its own, so that no line joins two curves. Only the first
    // carries a title, which keeps the legend to one entry however many curves there are.
    for (std::size_t k = 0; k < curves; ++k)
      plot.commands += ", 'region.csv' every ::1 using 2:(strcol(11) eq 'continued' && $12 == " +
                       std::to_string(k) + " ? $1 : 1/0) with lines lw 2 lc rgb 'black' " +
                       (k == 0 ? "title 'edges (continued)'" : "notitle");
    std::string why;
    // A failed drawing doesn't fail the command: the tables are already written, and the reason is
    // printed in place of the picture's name.
    if (drawPlot(out, "entrainment.png", plot, &why))
      std::printf("Written: %s/region.csv, %s/phase.csv, %s/entrainment.png\n", out.c_str(),
                  out.c_str(), out.c_str());
    else
      std::printf("Written: %s/region.csv, %s/phase.csv (no entrainment.png: %s)\n", out.c_str(),
                  out.c_str(), why.c_str());
  });
}

}  // namespace app
