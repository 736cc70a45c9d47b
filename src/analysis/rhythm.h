// Rhythm measures of a recorded time series: peaks and troughs located between the recorded
// points, the period from peak to peak and its spread over the last cycles, the mean, the
// amplitude, the peak times as zeitgeber time, entrainment to a light schedule and damping.
// A series that does not oscillate is reported as such (a steady state, or too few peaks),
// never with numbers that mean nothing.
#pragma once

#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace analysis {

/// A local extremum of a series: time and value of the vertex of the parabola through the
/// recorded point and its two neighbours.
struct Extremum {
  double time = 0;
  double value = 0;
};

/// Returns the vertex of the parabola through three points with t0 < t1 < t2, its time kept
/// within [t0, t2] (the middle point when the three are collinear).
Extremum parabolaVertex(double t0, double v0, double t1, double v1, double t2, double v2);

/// The peaks and troughs of a series, alternating, in time order. A swing smaller than minSwing
/// (a shoulder, a secondary hump, noise) makes no extremum.
struct Extrema {
  std::vector<Extremum> peaks;
  std::vector<Extremum> troughs;
};
Extrema findExtrema(std::span<const double> t, std::span<const double> v, double minSwing);

/// A light schedule as recorded: times at which the light comes on, and its period.
struct LightTimes {
  std::vector<double> lightsOn;  ///< the first recorded time in the light after each switch
                                 ///< (the switch itself when a row falls on it)
  std::optional<double> period;  ///< mean spacing of lightsOn, when there are two or more
};

/// Finds the lights-on times of a recorded light column (a switch from a lower to a higher
/// value). A constant column gives none.
LightTimes findLightsOn(std::span<const double> t, std::span<const double> light);

/// What to measure and how strictly.
struct RhythmOptions {
  int lastCycles = 5;              ///< the cycles the period, spread and mean are taken over
  double entrainTolerance = 0.05;  ///< h: each of the last periods within this of the schedule's
  double steadyTolerance = 1e-6;   ///< relative range below which the series is at rest
  double minSwing = 0.2;           ///< smallest swing of a peak or trough, as a fraction of the
                                   ///< range over the last third of the series
  std::optional<double> lightsOn;  ///< a lights-on time: ZT 0 (with schedulePeriod)
  std::optional<double> schedulePeriod;  ///< the light schedule's period (h)
};

/// The measures of one series.
struct Rhythm {
  enum class Kind {
    TooShort,     ///< fewer than three recorded points
    SteadyState,  ///< the series stays within steadyTolerance of its last value
    NoRhythm,     ///< it moves but has fewer than three peaks: no period can be measured
    Oscillating,  ///< three peaks or more
  };
  Kind kind = Kind::TooShort;
  std::string verdict;  ///< plain words: what the series does
  Extrema extrema;
  double lastValue = 0;
  // The following are measured only for Kind::Oscillating (NaN otherwise).
  double period = std::numeric_limits<double>::quiet_NaN();  ///< mean peak-to-peak period over the
                                                             ///< last cycles (h)
  double periodSpread =
      std::numeric_limits<double>::quiet_NaN();  ///< largest minus smallest period over the last
                                                 ///< cycles (h)
  double mean = std::numeric_limits<double>::quiet_NaN();  ///< time average over the last cycles
  double amplitude = std::numeric_limits<double>::quiet_NaN();  ///< half the peak-to-trough
                                                                ///< difference of the last cycle
  double damping = std::numeric_limits<double>::quiet_NaN();  ///< amplitude of the last cycle over
                                                              ///< that of the one before
  std::vector<double> peakZT;     ///< times of the last cycles' peaks after lights on, modulo the
                                  ///< schedule period; empty without a schedule
  std::optional<bool> entrained;  ///< set when a schedule period is known
  int cycles = 0;                 ///< number of periods measured over
};

/// Measures one series (t increasing).
Rhythm measureRhythm(std::span<const double> t, std::span<const double> v,
                     const RhythmOptions& options = {});

/// The name of a kind, for tables: "too-short", "steady", "no-rhythm", "oscillating".
const char* kindName(Rhythm::Kind kind);

}  // namespace analysis
