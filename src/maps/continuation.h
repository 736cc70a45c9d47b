// Pseudo-arclength continuation of the periodic orbit of an autonomous system y' = g(y, p) in
// its parameter p, for any right-hand side. Each point is solved by the collocation (bvp4c with
// the period and p unknown), fixed by periodicity, the integral phase condition against the
// previous point and the arclength condition along the secant of the last two points. Along the
// branch: the Floquet multipliers, the stability, step-size control on the Newton count and the
// turning of the secant, and the bifurcations: folds (a real multiplier through +1), period
// doubling (-1), torus (a complex pair through the unit circle), each located on the branch by
// regula falsi on its test function, and the Hopf end, where the amplitude goes to zero, located
// as the parameter where a complex pair of the steady state's eigenvalues crosses the imaginary
// axis.
#pragma once

#include <complex>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/periodic.h"
#include "solvers/bvp4c.h"

namespace maps {

using analysis::Matrix;
using analysis::Vector;

/// g(y, p) into dydt (already sized like y).
using ParamRhs = std::function<void(const Vector& y, double p, Vector& dydt)>;

/// dg/dy (n by n) into dgdy and, when dgdp is given, dg/dp (n) into *dgdp, at (y, p).
using ParamJacobian = std::function<void(const Vector& y, double p, Matrix& dgdy, Vector* dgdp)>;

struct ContinuationOptions {
  double target = 0;    ///< the parameter value the branch heads for
  int maxPoints = 100;  ///< points of the branch, the first included
  double ds = 0.05;     ///< first arclength step
  double dsMin = 1e-7, dsMax = 1;
  double firstStep = 0;  ///< the parameter step to the second point; 0: ds / 10 towards the target
  double relTol = 1e-7;  ///< the collocation's residual tolerance (AbsTol 1e-2 of it)
  std::string nMax = "2000";
  /// The multipliers' integrations (the variational equations over one period).
  analysis::Integration integration;
  /// Threads sharing each point's variational integration, one stretch of the period each (the
  /// monodromy matrix is the product of their transition matrices). With more than one, g is
  /// called on worker threads, each first calling threadContext (when set), which sets up what
  /// g needs there and returns it to be kept for the worker's life.
  unsigned threads = 1;
  std::function<std::shared_ptr<void>()> threadContext;
  /// When set, g's derivatives exactly (the collocation's Jacobians and the multipliers'
  /// variational equations) instead of by differences of g. Called like g, on its threads.
  ParamJacobian jacobian;
  /// The branch ends at a Hopf point once the amplitude falls below this fraction of the first
  /// point's.
  double hopfAmplitude = 0.02;
};

enum class BifurcationKind { Fold, PeriodDoubling, Torus, Hopf };

/// "fold", "period-doubling", "torus", "hopf".
const char* kindName(BifurcationKind kind);

struct BranchPoint {
  double p = 0;
  double period = 0;
  Vector amplitude;                               ///< per state, half the range over the orbit
  std::vector<std::complex<double>> multipliers;  ///< by decreasing modulus
  int trivial = 0;  ///< the index of the multiplier taken as the trivial one (nearest 1)
  bool stable = false;
  long newton = 0;  ///< Newton corrections of the collocation
  double ds = 0;    ///< the arclength step that led here
  Vector s;         ///< mesh on [0, 1] (time / period)
  Matrix y;         ///< states at the mesh
};

struct Bifurcation {
  BifurcationKind kind = BifurcationKind::Fold;
  double p = 0;
  double period = 0;
  std::vector<std::complex<double>> multipliers;
  int after = 0;  ///< the branch point after which it lies
  /// Hopf: the steady state there, and the real part of its critical eigenvalue pair a little
  /// before and after p (opposite signs confirm the crossing).
  Vector steadyState;
  double realBefore = 0, realAfter = 0;
};

struct Branch {
  std::vector<BranchPoint> points;
  std::vector<Bifurcation> bifurcations;
  std::string end;  ///< why the branch ends, in plain words
};

/// The continuation from the orbit near `seed` (times spanning about one period, states) at
/// parameter p0 towards options.target. Throws a std::runtime_error naming the fault when the
/// first two points cannot be found; later failures end the branch (Branch::end says why).
/// The test functions of a branch point, each changing sign where its bifurcation lies (fold:
/// a real multiplier through +1, period doubling: through -1, torus: a complex pair through
/// the unit circle), and the number of complex pairs (a torus is only read where it holds).
struct BifurcationTests {
  double fold = 1, doubling = 1, torus = 1;
  int pairs = 0;
};

/// The bifurcations between the branch points with tests `before` and `after`, an arclength
/// step ds apart, the earlier the branch's point `index`: each test function changing sign is
/// located by regula falsi (the Illinois variant) on the arclength m from the earlier point,
/// pointAt(m) solving the branch there (nothing where it cannot, which ends the search at the
/// point last found), until the bracket is at most width * ds wide, or, with pStall > 0, the
/// parameter moves by no more than pStall (1 + |p|) from one trial to the next. `last` stands
/// when no trial is solved.
std::vector<Bifurcation> locateBifurcations(
    const BifurcationTests& before, const BifurcationTests& after, const BranchPoint& last,
    double ds, int index, double width, double pStall,
    const std::function<std::optional<BranchPoint>(double m)>& pointAt,
    const std::function<BifurcationTests(const BranchPoint&)>& testsOf);

Branch continueOrbit(const ParamRhs& g, const solvers::BvpMesh& seed, double p0,
                     const ContinuationOptions& options);

/// The steady state of g(., p) near x by Newton (the Jacobian by central differences); throws
/// when it does not converge.
Vector steadyState(const ParamRhs& g, double p, const Vector& x);

/// The eigenvalues of the Jacobian of g(., p) at x.
std::vector<std::complex<double>> steadyEigenvalues(const ParamRhs& g, double p, const Vector& x);

}  // namespace maps
