// The one way the programs run gnuplot: found once by absolute path in the system's own
// directories, started without a shell and with a clean environment (a private empty home, so
// no user init file runs), drawing into a fresh private folder from which the picture is
// renamed into place. No predictable name is ever written, and a link planted at the
// picture's name is replaced, never written through.
#pragma once

#include <string>
#include <string_view>

namespace app {

/// The directories searched for gnuplot, in order (PATH is not consulted).
inline constexpr const char* kGnuplotDirs[] = {"/usr/bin", "/usr/local/bin", "/bin"};

/// The absolute path of gnuplot, found once per process; empty when none is installed.
const std::string& gnuplotPath();

/// One line for --help: which gnuplot draws the plots, or where none was found.
std::string gnuplotHelp();

/// What a plot is: a terminal and the commands that draw, run in `dir` (which holds the data).
struct PlotRequest {
  std::string terminal = "pngcairo size 900,560";
  std::string commands;  ///< gnuplot commands after the output is set, e.g. "plot 'a.tsv'"
};

/// Draws the picture `name` (a plain file name) in `dir` with gnuplot. Returns false, with the
/// reason in *why when given, when gnuplot is missing or fails; `dir/name` is then as it was.
bool drawPlot(const std::string& dir, const std::string& name, const PlotRequest& plot,
              std::string* why = nullptr);

}  // namespace app
