// The region of 1:1 entrainment in the plane of the schedule's period T and its light level (or
// photoperiod): a grid of classified forward runs (each the entrained-orbit search of
// analysis::analyseOrbit on a square light-dark schedule written for that point), and on each
// light level's row the edges where entrainment begins and ends, each located by bisection in T
// between a run that entrains and one that does not. The bisection follows the entrained orbit
// inwards: every trial run starts from the orbit last found entrained nearby, so the slow
// settling near an edge does not shift it. The kind of an edge is read from the leading Floquet
// multiplier on its entrained side: a real one nearing +1 marks a fold (the entrained orbit
// vanishes), a complex pair nearing the unit circle a torus point (it loses stability to a
// quasi-periodic rhythm). The fold and torus edges are then located exactly as bifurcations of
// the forced orbit, from the bisection's orbit inside, and followed from level to level as
// curves (edge_continuation.h); the bisection stays as their cross-check. Over the grid: the
// phase of entrainment, the ZT of a chosen output's peak.
#pragma once

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "analysis/clock.h"
#include "analysis/orbit_analysis.h"

namespace maps {

struct EntrainmentRequest {
  analysis::OrbitRequest orbit;  ///< integration and transient cycles of each classified run
  double tFrom = 20, tTo = 28;   ///< the schedule's periods, h
  double tStep = 1;              ///< spacing of the grid's periods, h
  /// The second axis: the light level (photoperiod false) or the photoperiod in h (true).
  double levelFrom = 0, levelTo = 2;
  int levels = 5;  ///< grid values on the second axis, ends included (1: levelFrom only)
  bool photoperiod = false;
  /// The light level of the photoperiod axis; NaN: the job's brightest light.
  double light = std::nan("");
  /// The light axis: the photoperiod as a fraction of T; NaN: the job's schedule's fraction.
  double lightFraction = std::nan("");
  int column = 0;               ///< the output column (from 0) whose peak gives the phase
  double precision = 0.01;      ///< the edges' bracket width in T, h
  unsigned threads = 0;         ///< worker threads; 0 for every core
  bool continueEdges = true;    ///< the fold and torus edges as continued curves too
  double edgeTolerance = 1e-6;  ///< the continued edges' tolerance in T, h
};

/// One classified run.
struct EntrainmentPoint {
  double level = 0, T = 0;
  bool entrained = false;        ///< 1:1
  int repeat = 0;                ///< schedule cycles after which the state repeats (0: never)
  double phase = 0;              ///< entrained: ZT of the column's peak; else NaN
  std::complex<double> leading;  ///< entrained: the multiplier of largest modulus
  analysis::Vector y0;           ///< entrained: the orbit's state at lights-on
  std::string why;               ///< not entrained: the analysis's reason
};

/// An edge of the region on one level's row.
struct EntrainmentEdge {
  double level = 0;
  double T = 0;        ///< the middle of the final bracket
  double inside = 0;   ///< the bracket's end that entrains
  double outside = 0;  ///< the one that does not
  bool lower = false;  ///< entrainment lies at larger T
  /// "fold", "torus" or "period-doubling" from the leading multiplier at `inside` when its
  /// modulus exceeds 0.85; "other" when it lies further inside the unit circle.
  std::string kind;
  std::complex<double> multiplier;
  double phase = 0;  ///< at `inside`; NaN on a continued edge
  /// "bisection" (the bracket above) or "continued" (the bifurcation located: `inside` is the
  /// orbit solved nearest it, `outside` NaN, the multiplier that orbit's critical one).
  std::string method = "bisection";
  int curve = -1;       ///< continued: the curve the point belongs to (from 0)
  double error = 0;     ///< the estimate of |T - the edge|
  analysis::Vector y0;  ///< the orbit at `inside`, at lights-on
};

struct EntrainmentMap {
  bool photoperiod = false;
  double light = 0, lightFraction = 0, dark = 0;  ///< the schedules' fixed parts
  std::vector<EntrainmentPoint> grid;             ///< by level, then T
  std::vector<EntrainmentEdge> edges;             ///< by bisection: by level, then T
  std::vector<EntrainmentEdge> continued;         ///< by curve, then along it
  /// What the continuation could not do, and where a continued edge lies more than 0.05 h from
  /// the bisection's bracket at a grid level.
  std::vector<std::string> notes;
};

/// The rows (time, light) of the square schedule with lights-on at 0 and every T h after it,
/// `photo` h of `light` then `dark`, over `cycles` cycles.
std::vector<std::vector<double>> squareSchedule(double T, double photo, double light, double dark,
                                                int cycles);

/// Classifies the run under the square schedule of period T at the given second-axis value,
/// from `start` (the job's states when empty). Never throws for a rhythm that does not entrain:
/// the point says why.
EntrainmentPoint classifyPoint(const analysis::ClockJob& job, const EntrainmentRequest& request,
                               const EntrainmentMap& fixed, double level, double T,
                               const analysis::Vector& start = {});

/// The grid and the edges. Throws std::invalid_argument naming a faulty range or column, and
/// refuses a job whose light-dark rows carry more than one light value.
EntrainmentMap entrainmentMap(const analysis::ClockJob& job, const EntrainmentRequest& request);

/// region.csv: light (or photoperiod), T, kind, side, the bracket and the multiplier, the method
/// ("bisection" or "continued"), the continued curve and the error estimate: the bisection's
/// edges first, then the continued curves point by point.
std::string regionCsv(const EntrainmentMap& map);

/// phase.csv: the grid, one row per run: the level, T, entrained (1/0), repeat, the phase.
std::string phaseCsv(const EntrainmentMap& map);

}  // namespace maps
