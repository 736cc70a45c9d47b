// Rhythm measures of a recorded time series: peaks and troughs located between the recorded
// points, the period by three estimators (peak to peak, a cosine fit with harmonics, the
// autocorrelation) each with its standard error, the mean, the amplitude, the peak's
// zeitgeber time, entrainment to a light schedule (or a rhythm that repeats every k schedule
// cycles) and damping. A series that does not oscillate is reported as such (a steady state,
// or too few peaks), never with numbers that mean nothing.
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

/// The peaks and troughs of a series, alternating, in time order. A peak is a recorded point
/// that the series both rises to and falls from by at least minSwing (a trough the reverse), so
/// a shoulder, a secondary hump or noise makes none, nor does a last rise that never falls; of
/// several candidates between two confirmed turns the highest (lowest) is kept.
struct Extrema {
  std::vector<Extremum> peaks;
  std::vector<Extremum> troughs;
};
Extrema findExtrema(std::span<const double> t, std::span<const double> v, double minSwing);

/// A light schedule as recorded: times at which the light comes on, its base period, and the
/// last event that breaks that period (a pulse, a shift).
struct LightTimes {
  std::vector<double> lightsOn;  ///< the first recorded time in the light after each switch
                                 ///< (the switch itself when a row falls on it)
  std::optional<double> period;  ///< the base period: the shortest shift that maps at least
                                 ///< three quarters of the switches onto switches of the same
                                 ///< kind; none with fewer than two lights-on
  std::optional<double> lastIrregular;  ///< the time of the last switch without a partner one
                                        ///< period before or after it (or of the missing
                                        ///< partner); none for a schedule periodic throughout
  double zt0 = std::numeric_limits<double>::quiet_NaN();  ///< a lights-on of the regular schedule
                                                          ///< (ZT 0): the first after the last
                                                          ///< irregular event, else the first
};

/// Finds the lights-on times, base period and last irregular event of a recorded light column
/// (a switch is a change of value; lights-on one to a higher value). A constant column gives
/// none.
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
  std::optional<double> lastEvent;       ///< the schedule's last irregular event: the period and
                                         ///< entrainment are judged on the cycles after it
  int harmonics = 3;                     ///< harmonics of the cosine fits
  bool everyEstimator = true;            ///< false: skip the cosine fit and the autocorrelation
                                         ///< when peak to peak is already as precise as they can be
};

/// One estimate of the period, with its method and standard error.
struct PeriodEstimate {
  enum class Method {
    PeakToPeak,       ///< the mean spacing of the last peaks; error from their spread
    CosineFit,        ///< least-squares cosine with harmonics, period free; error from the
                      ///< Jacobian and the residuals (widened for correlated residuals)
    Autocorrelation,  ///< the autocorrelation's peaks at multiples of the period
    Repetition,       ///< the series repeats after a whole number of schedule cycles
  };
  Method method = Method::PeakToPeak;
  double period = std::numeric_limits<double>::quiet_NaN();
  double se = std::numeric_limits<double>::quiet_NaN();  ///< NaN when it cannot be estimated
};

/// "peak-to-peak", "cosine-fit", "autocorrelation" or "repetition".
const char* methodName(PeriodEstimate::Method method);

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
  std::optional<bool> entrained;  ///< set when a schedule period is known and the cycles after
                                  ///< its last event can tell (not hidden by noise)
  int cycles = 0;                 ///< number of periods measured over
  // Added measures (Kind::Oscillating only).
  std::vector<PeriodEstimate> estimates;  ///< every estimator that gave a period
  PeriodEstimate::Method method = PeriodEstimate::Method::PeakToPeak;  ///< the one `period` is
  double periodSE = std::numeric_limits<double>::quiet_NaN();          ///< period's standard error
  double peakTime = std::numeric_limits<double>::quiet_NaN();  ///< the last peak, from the trusted
                                                               ///< method (refined or fitted)
  double phase = std::numeric_limits<double>::quiet_NaN();     ///< peakTime as ZT (with a schedule)
  int repeatCycles = 0;  ///< with a schedule: k when the rhythm repeats every k schedule cycles
                         ///< (1 when entrained), 0 when it does not repeat
  double judgedFrom = std::numeric_limits<double>::quiet_NaN();  ///< the start of the cycles the
                                                                 ///< period and entrainment are
                                                                 ///< judged on
};

/// Measures one series (t increasing).
Rhythm measureRhythm(std::span<const double> t, std::span<const double> v,
                     const RhythmOptions& options = {});

/// The name of a kind, for tables: "too-short", "steady", "no-rhythm", "oscillating".
const char* kindName(Rhythm::Kind kind);

}  // namespace analysis
