// The edges of a region of 1:1 entrainment as bifurcation curves of the forced orbit, for any
// family of T-periodic systems y' = f(t, y; T, level) with a second parameter `level`. On the
// entrained side of an edge the forced orbit (y(T) = y(0), solved by Newton shooting) exists up
// to a fold, where a real Floquet multiplier reaches +1 and the orbit meets an unstable one and
// vanishes, or a torus point, where a complex pair leaves the unit circle and the orbit persists
// unstable.
//
// A torus point is a regular zero of |mu| - 1 in T: a secant in T on it, each trial a shooting
// solve started from the nearest orbit. A fold is not: along the orbit T - T_fold shrinks like
// the square of m = 1 - mu, so |mu| - 1 has a square-root zero in T and Newton shooting turns
// singular as the orbit vanishes. The fold is approached from inside instead, by inverse
// interpolation: T is a smooth function of m through the fold with dT/dm = 0 there, so
// T = T_fold + c2 m^2 + c3 m^3 + ... fitted through the orbits nearest the fold gives T_fold
// with an error of order m^4; each new trial orbit is aimed at a third of the smallest m so far
// (the shooting stays well conditioned: its matrix M - I is singular only at m = 0).
//
// An edge is followed through the levels as a two-parameter continuation: a secant predictor
// from the last two edge points, the same solve as corrector, started from the last orbit a
// margin inside the predicted edge; the level step is halved where the corrector fails or
// lands far from the prediction (the edge bends), and grows back where the prediction holds.
#pragma once

#include <complex>
#include <functional>
#include <string>
#include <vector>

#include "analysis/periodic.h"

namespace maps {

/// The right-hand side of one member of the family, with the times in [0, T] where it jumps.
struct ForcedSystem {
  analysis::Rhs f;
  std::vector<double> breakpoints;
};

struct ForcedFamily {
  /// The member at (T, level). Called on the thread that integrates it; its f may rely on state
  /// of that thread set up by the call and is used only until the next call.
  std::function<ForcedSystem(double T, double level)> at;
  analysis::Integration integration;  ///< breakpoints are taken from each member
  analysis::Shooting shooting;
};

enum class EdgeKind { Fold, Torus };

/// An edge point located at one level.
struct EdgePoint {
  double level = 0;
  double T = 0;         ///< the edge
  double error = 0;     ///< estimate of |T - the exact edge|: the last change of the estimate
  double Tnear = 0;     ///< the T of the orbit solved nearest the edge (on either side)
  analysis::Vector y0;  ///< that orbit's state at t = 0
  std::complex<double> multiplier;  ///< its critical multiplier (+1 or on the unit circle)
  int orbits = 0;                   ///< shooting solves spent
};

struct EdgeOptions {
  double tolerance = 1e-7;  ///< on the edge's T, h
  int maxOrbits = 24;       ///< shooting solves per edge point
  double firstStep = 0.01;  ///< h: the second orbit's distance from the first, inwards
  double margin = 0.02;     ///< h: the corrector's first orbit inside the predicted edge
  double bend = 0.1;        ///< h: a corrected edge further from its prediction halves the step
  double maxLevelStep = 0;  ///< largest level step (0: the distance to the first level)
  double minLevelStep = 0;  ///< smallest level step (0: 1/64 of the largest)
};

/// The edge of the given kind at `level`, from the orbit y0 at T0 on its entrained side;
/// `upper`: the edge lies at larger T than the entrained side. Throws std::runtime_error naming
/// the level and the stage when the first orbit cannot be solved or the edge is not reached.
EdgePoint locateEdge(const ForcedFamily& family, EdgeKind kind, bool upper, double level, double T0,
                     const analysis::Vector& y0, const EdgeOptions& options = {});

/// The edge followed from `start` through `levels` (in the order given, moving away from
/// start.level). Points are returned in level order from `start`, with the intermediate levels
/// the step refinement added. A level the corrector cannot reach ends the curve; `stopped` says
/// where and why (empty when every level was reached). `ahead`, when given, is a rough point of
/// the edge further on (its level and T: a coarse grid's edge, with an orbit near it as y0
/// when known) that the first step's secant predictor aims at.
struct EdgeCurve {
  EdgeKind kind = EdgeKind::Fold;
  bool upper = false;
  std::vector<EdgePoint> points;
  std::string stopped;
};
EdgeCurve continueEdge(const ForcedFamily& family, EdgeKind kind, bool upper,
                       const EdgePoint& start, const std::vector<double>& levels,
                       const EdgeOptions& options = {}, const EdgePoint* ahead = nullptr);

}  // namespace maps
