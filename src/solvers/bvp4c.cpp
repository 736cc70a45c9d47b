// The driver of bvp4c: checks of the guess and the options, then mesh passes of Newton solve,
// residual control and mesh change until the residual meets the tolerance.
#include "solvers/bvp4c.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

#include "context/message.h"
#include "solvers/bvp_collocation.h"
#include "solvers/solver_error.h"

namespace solvers {

namespace {

// Mesh passes before the method gives up on meeting the tolerance.
constexpr int kMaxPasses = 40;
// Jacobians formed on one mesh before Newton is given up.
constexpr int kMaxNewton = 25;
// The Newton correction is driven this far below RelTol, so that the residual measured
// afterwards is that of the discretisation, not of an unfinished iteration.
constexpr double kNewtonFactor = 1e-3;
// The mesh cap is stored as a count; larger texts are accepted and clipped to this.
constexpr double kLargestNMax = 1e9;

using context::num;

void checkGuess(const BvpMesh& rinit) {
  const Eigen::Index N = rinit.x.size();
  if (N < 2) {
    throw SolverError("The initial mesh of bvp4c needs at least 2 points; it has " +
                      std::to_string(N) + ".");
  }
  for (Eigen::Index i = 0; i < N; ++i) {
    if (!std::isfinite(rinit.x(i))) {
      throw SolverError("The initial mesh of bvp4c has a point that is not a finite number (" +
                        num(rinit.x(i)) + " at point " + std::to_string(i + 1) + ").");
    }
    if (i > 0 && !(rinit.x(i) > rinit.x(i - 1))) {
      throw SolverError("The initial mesh of bvp4c must be strictly increasing; point " +
                        std::to_string(i + 1) + " (" + num(rinit.x(i)) +
                        ") does not exceed point " + std::to_string(i) + " (" +
                        num(rinit.x(i - 1)) + ").");
    }
  }
  if (rinit.y.rows() < 1) {
    throw SolverError("The initial guess of bvp4c holds no state values (no rows).");
  }
  if (rinit.y.cols() != N) {
    throw SolverError("The initial guess of bvp4c has " + std::to_string(rinit.y.cols()) +
                      " states for a mesh of " + std::to_string(N) + " points.");
  }
  if (!rinit.y.allFinite()) {
    throw SolverError("The initial guess of bvp4c holds a value that is not a finite number.");
  }
}

void checkTolerance(const char* name, double v) {
  if (!(v > 0) || !std::isfinite(v)) {
    throw SolverError("The option " + std::string(name) +
                      " of bvp4c must be a positive number, not " + num(v) + ".");
  }
}

// Returns the guess on at most `cap` (>= 2) of its points, evenly spread over its indices.
BvpMesh thinned(const BvpMesh& g, long cap) {
  const Eigen::Index N = g.x.size();
  if (N <= cap) return g;
  BvpMesh out;
  out.x.resize(cap);
  out.y.resize(g.y.rows(), cap);
  for (Eigen::Index k = 0; k < cap; ++k) {
    const auto i = static_cast<Eigen::Index>(std::llround(
        static_cast<double>(k) * static_cast<double>(N - 1) / static_cast<double>(cap - 1)));
    out.x(k) = g.x(i);
    out.y.col(k) = g.y.col(i);
  }
  return out;
}

// Returns the breakpoints strictly inside (a, b); refuses a list that is not sorted or holds a
// value that is not a finite number.
std::vector<double> breakpointsInside(const std::vector<double>& breakpoints, double a, double b) {
  std::vector<double> inside;
  for (std::size_t k = 0; k < breakpoints.size(); ++k) {
    const double t = breakpoints[k];
    if (!std::isfinite(t)) {
      throw SolverError("The breakpoint " + std::to_string(k + 1) +
                        " of bvp4c is not a finite number (" + num(t) + ").");
    }
    if (k > 0 && t < breakpoints[k - 1]) {
      throw SolverError("The breakpoints of bvp4c must be sorted; breakpoint " +
                        std::to_string(k + 1) + " (" + num(t) + ") is below breakpoint " +
                        std::to_string(k) + " (" + num(breakpoints[k - 1]) + ").");
    }
    if (t > a && t < b && (inside.empty() || t > inside.back())) inside.push_back(t);
  }
  return inside;
}

// Returns the mesh with every breakpoint as a point, the state there linearly interpolated
// from the guess g where it had no point.
BvpMesh withBreakpoints(const BvpMesh& mesh, const BvpMesh& g, const std::vector<double>& bps) {
  if (bps.empty()) return mesh;
  std::vector<double> x(mesh.x.data(), mesh.x.data() + mesh.x.size());
  std::vector<double> merged;
  merged.reserve(x.size() + bps.size());
  std::set_union(x.begin(), x.end(), bps.begin(), bps.end(), std::back_inserter(merged));
  BvpMesh out;
  out.x = Eigen::Map<const Vector>(merged.data(), static_cast<Eigen::Index>(merged.size()));
  out.y.resize(g.y.rows(), out.x.size());
  Eigen::Index m = 0, i = 0;
  for (Eigen::Index k = 0; k < out.x.size(); ++k) {
    const double xk = out.x(k);
    while (m + 1 < mesh.x.size() && mesh.x(m) < xk) ++m;
    if (mesh.x(m) == xk) {
      out.y.col(k) = mesh.y.col(m);
      continue;
    }
    while (i + 2 < g.x.size() && g.x(i + 1) < xk) ++i;
    const double s = (xk - g.x(i)) / (g.x(i + 1) - g.x(i));
    out.y.col(k) = (1 - s) * g.y.col(i) + s * g.y.col(i + 1);
  }
  return out;
}

BvpSolution withStatus(BvpMesh mesh, const Vector& p, BvpStatus status, std::string message,
                       double maxResidual) {
  BvpSolution s;
  s.x = std::move(mesh.x);
  s.y = std::move(mesh.y);
  s.parameters = p;
  s.status = status;
  s.message = std::move(message);
  s.maxResidual = maxResidual;
  return s;
}

}  // namespace

long parseNMax(const std::optional<std::string>& text, long n) {
  if (!text) return n > 0 ? 10000 / n : 0;
  const std::string& s = *text;
  const auto bad = [&s]() -> long {
    throw SolverError("The setting NMax must be a positive whole number, not " +
                      context::quoted(s) + ".");
  };
  const char* begin = s.c_str();
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(begin, &end);
  if (end == begin) return bad();
  while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') ++end;
  if (*end != '\0' || !std::isfinite(v) || !(v >= 1) || v != std::floor(v)) return bad();
  return static_cast<long>(std::min(v, kLargestNMax));
}

const char* identifier(BvpStatus status) {
  switch (status) {
    case BvpStatus::Converged:
      return "";
    case BvpStatus::MeshLimit:
      return kBvpMeshLimitId;
    case BvpStatus::MeshStalled:
      return kBvpMeshStallId;
  }
  return "";
}

// Steps: check the guess and options; put the breakpoints into the mesh; then per pass: solve
// the collocation equations on the mesh by Newton, measure the residual on every interval,
// return when it meets RelTol; otherwise form the next mesh (split where too large, merge where
// far below, breakpoints kept), and, when that mesh exceeds NMax, return the present solution
// with status MeshLimit; else carry the cubic of the present solution over to the new mesh as
// the next guess.
BvpSolution bvp4c(const BvpRhsP& f, const BcFunP& bc, const BvpMesh& rinit, const Vector& p0,
                  const BvpOptions& options, BvpStats* stats) {
  checkGuess(rinit);
  checkTolerance("RelTol", options.RelTol);
  checkTolerance("AbsTol", options.AbsTol);
  if (!p0.allFinite()) {
    throw SolverError(
        "The initial unknown parameters of bvp4c hold a value that is not a finite "
        "number.");
  }
  const Eigen::Index n = rinit.y.rows(), N0 = rinit.x.size();
  const long nmax = parseNMax(options.NMax, static_cast<long>(n));
  const long nmaxMemory = std::max(2L, kBvpMaxUnknowns / static_cast<long>(n));
  const double relTol = std::max(options.RelTol, 100 * std::numeric_limits<double>::epsilon());
  const std::vector<double> bps =
      breakpointsInside(options.breakpoints, rinit.x(0), rinit.x(N0 - 1));

  BvpStats local;
  BvpStats& st = stats ? *stats : local;
  st = {};
  const bvp::Problem p{f,
                       bc,
                       options.BCJacobianP,
                       n,
                       p0.size(),
                       relTol,
                       options.AbsTol,
                       bps,
                       st,
                       options.residualStates,
                       options.FJacobianP ? &options.FJacobianP : nullptr};
  const double newtonTol = std::max(relTol * kNewtonFactor, 1e-12);

  if (nmax < 2) {
    throw SolverError("The setting NMax = " + std::to_string(nmax) +
                      " allows no mesh: bvp4c needs at least 2 mesh points.");
  }
  const long cap = std::min(nmax, nmaxMemory);
  const auto fixedPoints = static_cast<long>(bps.size());
  if (cap < fixedPoints + 2) {
    throw SolverError("A mesh of at most " + std::to_string(cap) + " points cannot hold the " +
                      std::to_string(fixedPoints) +
                      " breakpoints inside the interval and its ends.");
  }
  // A guess on more points than the mesh may have is thinned, keeping its ends and its
  // spacing pattern; the method chooses its own mesh from there.
  BvpMesh sol = withBreakpoints(thinned(rinit, cap - fixedPoints), rinit, bps);
  Vector P = p0;
  BvpMesh last;  // the latest converged solution
  Vector lastP;
  double lastMax = 0;
  bvp::Collocation c;
  bvp::Workspace w;
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    const Eigen::Index N = sol.x.size();
    st.meshSizes.push_back(static_cast<long>(N));
    bvp::evaluate(p, sol.x, sol.y, P, c, w);
    const bvp::NewtonOutcome r = bvp::newton(p, sol.x, sol.y, P, c, w, newtonTol, kMaxNewton);
    if (!r.converged) {
      if (pass == 0) {
        throw SolverError(
            "bvp4c could not solve the collocation equations on the initial mesh of " +
            std::to_string(N) + " points: " + r.message + ".");
      }
      st.maxResidual = lastMax;
      return withStatus(
          std::move(last), lastP, BvpStatus::MeshStalled,
          "bvp4c could not solve the collocation equations on a refined mesh of " +
              std::to_string(N) + " points (" + r.message +
              "); returning the solution on the previous mesh, whose largest residual is " +
              num(lastMax) + ".",
          lastMax);
    }
    const Vector res = bvp::intervalResiduals(p, sol.x, sol.y, P, c, w);
    const double maxRes = res.maxCoeff();
    st.maxResidual = maxRes;
    if (maxRes <= relTol) return withStatus(std::move(sol), P, BvpStatus::Converged, "", maxRes);

    const Vector xNew = bvp::nextMesh(sol.x, res, relTol, bps);
    if (xNew.size() > nmaxMemory && xNew.size() <= nmax) {
      return withStatus(std::move(sol), P, BvpStatus::MeshLimit,
                        "bvp4c could not meet the tolerance RelTol = " + num(relTol) + " within " +
                            std::to_string(nmaxMemory) + " mesh points, the most that " +
                            std::to_string(n) + " states allow in memory: the next mesh needs " +
                            std::to_string(xNew.size()) + "; the largest residual on the mesh of " +
                            std::to_string(N) + " points returned is " + num(maxRes) + ".",
                        maxRes);
    }
    if (xNew.size() > nmax) {
      return withStatus(std::move(sol), P, BvpStatus::MeshLimit,
                        "bvp4c could not meet the tolerance RelTol = " + num(relTol) +
                            " within NMax = " + std::to_string(nmax) +
                            " mesh points: the next mesh needs " + std::to_string(xNew.size()) +
                            "; the largest residual on the mesh of " + std::to_string(N) +
                            " points returned is " + num(maxRes) + ".",
                        maxRes);
    }
    if (xNew.size() == N && xNew == sol.x) {
      return withStatus(std::move(sol), P, BvpStatus::MeshStalled,
                        "bvp4c cannot refine the mesh of " + std::to_string(N) +
                            " points further; the largest residual is " + num(maxRes) + ".",
                        maxRes);
    }
    last = sol;
    lastP = P;
    lastMax = maxRes;
    sol.y = bvp::interpolate(sol.x, sol.y, c.F, c.Fend, xNew);
    sol.x = xNew;
  }
  return withStatus(std::move(last), lastP, BvpStatus::MeshStalled,
                    "bvp4c did not meet the tolerance RelTol = " + num(relTol) + " in " +
                        std::to_string(kMaxPasses) + " mesh passes; the largest residual is " +
                        num(lastMax) + ".",
                    lastMax);
}

BvpSolution bvp4c(const BvpRhs& f, const BcFun& bc, const BvpMesh& rinit, const BvpOptions& options,
                  BvpStats* stats) {
  const BvpRhsP fp = [&f](double x, const Vector& y, const Vector&, Vector& dy) { f(x, y, dy); };
  const BcFunP bcp = [&bc](const Vector& ya, const Vector& yb, const Vector&, Vector& r) {
    bc(ya, yb, r);
  };
  BvpOptions o = options;
  if (options.BCJacobian) {
    o.BCJacobianP = [&options](const Vector& ya, const Vector& yb, const Vector&, Matrix& dya,
                               Matrix& dyb, Matrix&) { options.BCJacobian(ya, yb, dya, dyb); };
  } else {
    o.BCJacobianP = nullptr;
  }
  return bvp4c(fp, bcp, rinit, Vector(), o, stats);
}

}  // namespace solvers
