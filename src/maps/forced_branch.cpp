// Continuation of entrained orbits by Newton shooting in (y0, p), and the clock's forcing.
#include "maps/forced_branch.h"

#include <Eigen/LU>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <thread>

#include "analysis/budget.h"
#include "context/simulation_context.h"
#include "maps/parameters.h"
#include "model/equations.h"

namespace maps {

namespace {

std::string formatted(const char* fmt, double a, double b = 0, double c = 0) {
  char buf[320];
  std::snprintf(buf, sizeof buf, fmt, a, b, c);
  return buf;
}

double durationOf(const ForcedSystem& sys, int i, double p, double* dd) {
  double slope = 0;
  const double d = sys.duration(i, p, &slope);
  if (!(d > 0) || !std::isfinite(d))
    throw std::runtime_error(
        formatted("Stretch %g of the cycle lasts %g h at p = %.10g: every stretch must last a "
                  "positive time.",
                  i + 1, d, p));
  if (dd) *dd = slope;
  return d;
}

double periodOf(const ForcedSystem& sys, double p) {
  double T = 0;
  for (int i = 0; i < sys.pieces; ++i) T += durationOf(sys, i, p, nullptr);
  return T;
}

/// The integration of one piece in its rescaled time: the step cap in sigma, no breakpoints
/// (the piece has no jump inside), and the exact Jacobian and its pattern replaced by the
/// caller's (the model's pattern does not fit the system of (y, p)).
analysis::Integration pieceIntegration(const analysis::Integration& in, double d) {
  analysis::Integration out = in;
  out.breakpoints.clear();
  out.maxStep = in.maxStep / d;
  out.jacobian = nullptr;
  out.jacobianPattern.clear();
  return out;
}

/// The right-hand side of `hours` model hours' integration within its evaluation budget: the
/// analyses' rate for the tolerance, four times over, and for the variational equations of
/// (y, p) as many times more as each of their evaluations calls f (by differences: 2 n + 3; an
/// implicit method's columns: 8 n (2 n + 3)). A run that stalls (a state the model cannot
/// follow) is refused, naming where, instead of running without end.
analysis::Rhs budgeted(const analysis::Rhs& f, double hours, const analysis::Integration& in,
                       Eigen::Index n, bool variational, bool exact) {
  const bool implicitMethod = in.method != "ode45" && in.method != "ode23" && in.method != "ode113";
  const double per = static_cast<double>(2 * n + 3);
  double factor = 4;
  if (variational)
    factor *= (exact ? 1 : per) * (implicitMethod ? 8 * static_cast<double>(n) * per : 1);
  const double limit = factor * analysis::evaluationsPerHour(in.relTol) * std::max(hours, 1.0);
  return analysis::EvaluationBudget(
             formatted("integration over %.6g h of the cycle", hours), limit,
             "the state or the parameter has moved where the model cannot be followed; a "
             "shorter step or looser tolerances may help.")
      .wrap(f);
}

}  // namespace

namespace {

/// dy/dy0 and dy/dp over [sa, sb] of piece i's rescaled time from y at p: the variational
/// equations of (y, p) with p' = 0, whose last column carries the duration's dependence on p.
analysis::Flow stretchFlow(const ForcedSystem& sys, int i, double sa, double sb, const Vector& y,
                           double p, const analysis::Integration& integration) {
  const Eigen::Index n = y.size();
  const double d = durationOf(sys, i, p, nullptr);
  Vector g(n);
  const analysis::Rhs f = [&](double s, const Vector& v, Vector& dv) {
    const double q = v[n];
    sys.rhs(i, s, v.head(n), q, g);
    dv.head(n) = durationOf(sys, i, q, nullptr) * g;
    dv[n] = 0;
  };
  analysis::Integration in = pieceIntegration(integration, d);
  // The system of (y, p): the model's entries, and the column of p, which every rate may read.
  if (!integration.jacobianPattern.empty()) {
    in.jacobianPattern = integration.jacobianPattern;
    for (Eigen::Index r = 0; r < n; ++r) in.jacobianPattern.emplace_back(r, n);
  }
  if (sys.jacobian)
    in.jacobian = [&](double s, const Vector& v, Matrix& J) {
      const double q = v[n];
      double dd = 0;
      const double dq = durationOf(sys, i, q, &dd);
      Matrix jy;
      Vector gp;
      sys.jacobian(i, s, v.head(n), q, jy, &gp);
      sys.rhs(i, s, v.head(n), q, g);
      J = Matrix::Zero(n + 1, n + 1);
      J.topLeftCorner(n, n) = dq * jy;
      J.col(n).head(n) = dd * g + dq * gp;
    };
  Vector u(n + 1);
  u.head(n) = y;
  u[n] = p;
  return analysis::flowWithVariations(
      budgeted(f, d * (sb - sa), integration, n + 1, true, static_cast<bool>(sys.jacobian)), sa, sb,
      u, in);
}

}  // namespace

ForcedFlow forcedFlow(const ForcedSystem& sys, const Vector& y0, double p,
                      const analysis::Integration& integration, unsigned threads) {
  const Eigen::Index n = y0.size();
  // The stretches: each piece cut into a share of the threads by its duration.
  struct Stretch {
    int piece;
    double sa, sb;
    Vector y;
    analysis::Flow flow;
  };
  std::vector<Stretch> parts;
  const double T = periodOf(sys, p);
  const unsigned m = std::max(1u, threads);
  for (int i = 0; i < sys.pieces; ++i) {
    const double d = durationOf(sys, i, p, nullptr);
    const int k = m == 1 ? 1 : std::max(1, static_cast<int>(std::lround(m * d / T)));
    for (int j = 0; j < k; ++j)
      parts.push_back({i, static_cast<double>(j) / k, static_cast<double>(j + 1) / k, {}, {}});
  }
  if (m > 1) {
    // The stretches' starts from the plain flow over the cycle.
    Vector y = y0;
    for (int i = 0; i < sys.pieces; ++i) {
      const double d = durationOf(sys, i, p, nullptr);
      std::vector<double> starts;
      for (const Stretch& s : parts)
        if (s.piece == i) starts.push_back(s.sa);
      for (Stretch& s : parts)
        if (s.piece == i && s.sa == 0) s.y = y;
      const analysis::Rhs f = [&, i, d](double x, const Vector& v, Vector& dv) {
        sys.rhs(i, x, v, p, dv);
        dv *= d;
      };
      y = analysis::flow(budgeted(f, d, integration, n, false, true), 0, 1, y,
                         pieceIntegration(integration, d), starts, [&](double x, const Vector& v) {
                           for (Stretch& s : parts)
                             if (s.piece == i && s.sa == x && x > 0) s.y = v;
                         });
    }
    for (const Stretch& s : parts)
      if (s.y.size() != n)
        throw std::runtime_error(
            formatted("The cycle's flow did not reach the start of its stretch at %g of piece %g.",
                      s.sa, s.piece + 1));
    std::vector<std::exception_ptr> errors(parts.size());
    std::vector<std::thread> workers;
    for (std::size_t j = 0; j < parts.size(); ++j)
      workers.emplace_back([&, j] {
        try {
          const std::shared_ptr<void> keep = sys.threadContext ? sys.threadContext() : nullptr;
          Stretch& s = parts[j];
          s.flow = stretchFlow(sys, s.piece, s.sa, s.sb, s.y, p, integration);
        } catch (...) {
          errors[j] = std::current_exception();
        }
      });
    for (std::thread& w : workers) w.join();
    for (const std::exception_ptr& e : errors)
      if (e) std::rethrow_exception(e);
  }
  ForcedFlow out{y0, Matrix::Identity(n, n), Vector::Zero(n)};
  for (Stretch& s : parts) {
    if (m == 1) s.flow = stretchFlow(sys, s.piece, 0, 1, out.y, p, integration);
    const Matrix a = s.flow.phi.topLeftCorner(n, n);
    out.dp = a * out.dp + s.flow.phi.col(n).head(n);
    out.phi = a * out.phi;
    out.y = s.flow.y.head(n);
  }
  return out;
}

namespace {

/// The unknowns (y0, p) in the continuation's own scale: each state over its size at the first
/// point, so that every component counts by its relative change; p as it is.
struct Scale {
  Vector s;
  Vector hat(const Vector& y, double p) const {
    Vector u(s.size() + 1);
    u.head(s.size()) = y.cwiseQuotient(s);
    u[s.size()] = p;
    return u;
  }
  Vector y(const Vector& u) const { return u.head(s.size()).cwiseProduct(s); }
};

struct Solved {
  Vector u;  ///< scaled (y0, p)
  ForcedFlow flow;
  int newton = 0;
};

/// Whether a correction (in the scaled unknowns) is within the tolerance: each state's by its
/// scale, p's relative to max(|p|, 1).
bool smallStep(const Vector& d, double p, double tol) {
  const Eigen::Index n = d.size() - 1;
  return d.head(n).lpNorm<Eigen::Infinity>() <= tol &&
         std::abs(d[n]) <= tol * std::max(std::abs(p), 1.0);
}

/// The n by n + 1 derivative of y(T) - y0 with respect to the scaled unknowns.
Matrix residualJacobian(const ForcedFlow& fl, const Scale& sc) {
  const Eigen::Index n = fl.y.size();
  Matrix A(n, n + 1);
  A.leftCols(n) = (fl.phi - Matrix::Identity(n, n)) * sc.s.asDiagonal();
  A.col(n) = fl.dp;
  return A;
}

/// The unit tangent of the branch at a solved point: the null vector of the residual's
/// derivative, oriented along `along`.
Vector tangentAt(const ForcedFlow& fl, const Scale& sc, const Vector& along) {
  const Eigen::Index n = fl.y.size();
  Matrix B(n + 1, n + 1);
  B.topRows(n) = residualJacobian(fl, sc);
  B.row(n) = along.transpose();
  Vector rhs = Vector::Zero(n + 1);
  rhs[n] = 1;
  Vector t = B.fullPivLu().solve(rhs);
  t /= t.norm();
  if (t.dot(along) < 0) t = -t;
  return t;
}

/// Newton at fixed p from y: the orbit y(T) = y0.
std::optional<Solved> solveAt(const ForcedSystem& sys, const Scale& sc, const Vector& y, double p,
                              const ForcedContinuationOptions& o, std::string* why = nullptr) {
  Solved s;
  Vector y0 = y;
  try {
    for (int it = 1; it <= o.maxNewton; ++it) {
      s.flow = forcedFlow(sys, y0, p, o.integration, o.threads);
      const Eigen::Index n = y0.size();
      const Vector d = (s.flow.phi - Matrix::Identity(n, n)).fullPivLu().solve(y0 - s.flow.y);
      y0 += d;
      s.newton = it;
      if (!y0.allFinite()) break;
      if (smallStep(sc.hat(d, 0), p, o.tolerance)) {
        s.u = sc.hat(y0, p);
        return s;
      }
    }
    if (why)
      *why = formatted("Newton's method found no entrained orbit at p = %.10g in %g iterations", p,
                       o.maxNewton);
  } catch (const std::exception& e) {
    if (why) *why = e.what();
  }
  return {};
}

/// The state after one cycle from y0 at p, without the variational equations.
Vector cycleEnd(const ForcedSystem& sys, const Vector& y0, double p,
                const analysis::Integration& integration) {
  Vector y = y0;
  for (int i = 0; i < sys.pieces; ++i) {
    const double d = durationOf(sys, i, p, nullptr);
    const analysis::Rhs f = [&, i, d](double x, const Vector& v, Vector& dv) {
      sys.rhs(i, x, v, p, dv);
      dv *= d;
    };
    y = analysis::flow(budgeted(f, d, integration, y.size(), false, true), 0, 1, y,
                       pieceIntegration(integration, d));
  }
  return y;
}

/// The corrector: the point at arclength ds from `from` along the unit tangent tau (scaled).
/// Newton's matrix is that of `from` (its variational run, fromFlow), kept while the corrections
/// shrink fast, so that each of them needs only the cycle's plain flow; a fresh one where they
/// do not. The solved point's own variational run gives its multipliers, its tangent and a
/// last, full Newton correction.
std::optional<Solved> correct(const ForcedSystem& sys, const Scale& sc, const Vector& from,
                              const ForcedFlow& fromFlow, const Vector& tau, double ds,
                              const ForcedContinuationOptions& o) {
  const Eigen::Index n = sc.s.size();
  Solved s;
  Vector u = from + ds * tau;
  const auto lu = [&](const ForcedFlow& fl) {
    Matrix B(n + 1, n + 1);
    B.topRows(n) = residualJacobian(fl, sc);
    B.row(n) = tau.transpose();
    return B.fullPivLu();
  };
  const auto residual = [&](const Vector& end) {
    Vector r(n + 1);
    r.head(n) = end - sc.y(u);
    r[n] = tau.dot(u - from) - ds;
    return r;
  };
  try {
    // The chord matrix from the point the step leaves (its tangent came from the same one).
    Eigen::FullPivLU<Matrix> factors = lu(fromFlow);
    Vector d = factors.solve(-residual(cycleEnd(sys, sc.y(u), u[n], o.integration)));
    u += d;
    s.newton = 1;
    double last = INFINITY;
    // The chord iteration to 100 times the tolerance: the last, full Newton step from there
    // leaves an error of about its square.
    const double loose = 100 * o.tolerance;
    while (u.allFinite() && !smallStep(d, u[n], loose)) {
      if (++s.newton > o.maxNewton) return {};
      const double size = d.lpNorm<Eigen::Infinity>();
      if (size > 0.3 * last) {
        // Slow contraction: a fresh matrix at the current point.
        s.flow = forcedFlow(sys, sc.y(u), u[n], o.integration, o.threads);
        factors = lu(s.flow);
        d = factors.solve(-residual(s.flow.y));
      } else {
        d = factors.solve(-residual(cycleEnd(sys, sc.y(u), u[n], o.integration)));
      }
      last = size;
      u += d;
    }
    if (!u.allFinite()) return {};
    s.flow = forcedFlow(sys, sc.y(u), u[n], o.integration, o.threads);
    d = lu(s.flow).solve(-residual(s.flow.y));
    u += d;
    if (!u.allFinite() || !smallStep(d, u[n], loose)) return {};
    s.u = u;
    return s;
  } catch (const std::exception&) {
    // a cycle that cannot be integrated there: the step is too long
  }
  return {};
}

BranchPoint pointOf(const ForcedSystem& sys, const Scale& sc, const Solved& s, double ds,
                    const ForcedContinuationOptions& o) {
  const Eigen::Index n = sc.s.size();
  BranchPoint b;
  b.p = s.u[n];
  b.period = periodOf(sys, b.p);
  b.newton = s.newton;
  b.ds = ds;
  b.trivial = -1;
  b.multipliers = analysis::floquetMultipliers(s.flow.phi);
  b.stable = true;
  for (const auto& mu : b.multipliers)
    if (!(std::abs(mu) < 1)) b.stable = false;
  // The orbit sampled over the cycle: each piece from its start (its end is the next one's).
  const Vector y0 = sc.y(s.u);
  std::vector<double> times;
  std::vector<Vector> states;
  Vector y = y0;
  double start = 0;
  for (int i = 0; i < sys.pieces; ++i) {
    const double d = durationOf(sys, i, b.p, nullptr);
    const int m = std::max(2, static_cast<int>(std::lround(o.samples * d / b.period)));
    std::vector<double> sig(static_cast<std::size_t>(m));
    for (int j = 0; j < m; ++j) sig[static_cast<std::size_t>(j)] = static_cast<double>(j) / m;
    const analysis::Rhs f = [&, i, d](double x, const Vector& v, Vector& dv) {
      sys.rhs(i, x, v, b.p, dv);
      dv *= d;
    };
    y = analysis::flow(budgeted(f, d, o.integration, n, false, true), 0, 1, y,
                       pieceIntegration(o.integration, d), sig, [&](double x, const Vector& v) {
                         if (x < 1) {
                           times.push_back((start + x * d) / b.period);
                           states.push_back(v);
                         }
                       });
    start += d;
  }
  times.push_back(1);
  states.push_back(y);
  b.s = Eigen::Map<const Vector>(times.data(), static_cast<Eigen::Index>(times.size()));
  b.y.resize(n, static_cast<Eigen::Index>(states.size()));
  for (std::size_t j = 0; j < states.size(); ++j) b.y.col(static_cast<Eigen::Index>(j)) = states[j];
  b.amplitude = 0.5 * (b.y.rowwise().maxCoeff() - b.y.rowwise().minCoeff());
  return b;
}

/// The test functions of a point, each changing sign where its bifurcation lies: the products
/// of mu - 1 and of mu + 1 over the real multipliers, and of |mu|^2 - 1 over the complex pairs.
BifurcationTests testsOf(const BranchPoint& b) {
  BifurcationTests t;
  for (const auto& mu : b.multipliers) {
    if (mu.imag() == 0) {
      t.fold *= mu.real() - 1;
      t.doubling *= mu.real() + 1;
    } else if (mu.imag() > 0) {
      t.torus *= std::norm(mu) - 1;
      ++t.pairs;
    }
  }
  return t;
}

}  // namespace

Branch continueForcedOrbit(const ForcedSystem& sys, const Vector& y0, double p0,
                           const ForcedContinuationOptions& o) {
  if (o.maxPoints < 2) throw std::invalid_argument("A branch needs two points or more.");
  if (!(o.ds > 0 && o.dsMin > 0 && o.dsMax >= o.ds))
    throw std::invalid_argument("The arclength steps must be positive with ds <= dsMax.");
  if (!std::isfinite(o.target) || o.target == p0)
    throw std::invalid_argument(
        formatted("The branch starts at p = %.10g and must head for another finite value.", p0));
  if (sys.pieces < 1 || !sys.duration || !sys.rhs)
    throw std::invalid_argument("The forcing needs one piece or more, with durations and rates.");
  const Eigen::Index n = y0.size();
  // Each state's scale: at first its size at the start, then its largest size along the first
  // orbit, at least 1e-3 of the largest state's and the integration's absolute floor, so that
  // the arclength and Newton's tolerance count every state by its change relative to its size.
  const double floor = o.integration.absTol / o.integration.relTol;
  Scale sc;
  sc.s = y0.cwiseAbs().cwiseMax(std::max(1e-2 * y0.lpNorm<Eigen::Infinity>(), floor));
  Branch br;
  std::string why;
  std::optional<Solved> first = solveAt(sys, sc, y0, p0, o, &why);
  if (!first)
    throw std::runtime_error(formatted("No entrained orbit was found at p = %.10g: ", p0) + why);
  br.points.push_back(pointOf(sys, sc, *first, 0, o));
  const Vector size = br.points[0].y.cwiseAbs().rowwise().maxCoeff();
  sc.s = size.cwiseMax(std::max(1e-3 * size.maxCoeff(), floor));
  first->u = sc.hat(br.points[0].y.col(0), p0);
  const double dir = o.target > p0 ? 1 : -1;
  Vector toward = Vector::Zero(n + 1);
  toward[n] = dir;
  Vector tau = tangentAt(first->flow, sc, toward);
  Vector u = first->u;
  ForcedFlow uFlow = first->flow;
  const Vector start = u;
  double ds = o.ds;

  while (true) {
    const BranchPoint& last = br.points.back();
    if (last.p == o.target) {
      br.end = "the parameter reached its target";
      break;
    }
    if (static_cast<int>(br.points.size()) >= o.maxPoints) {
      br.end = "the branch has its largest number of points";
      break;
    }
    std::optional<Solved> s;
    Vector next;
    while (ds >= o.dsMin) {
      s = correct(sys, sc, u, uFlow, tau, ds, o);
      if (s) {
        // A step whose secant turns sharply from the tangent has jumped along the branch (or
        // off it): it is taken again, shorter.
        const Vector secant = (s->u - u) / (s->u - u).norm();
        if (secant.dot(tau) >= 0.9) {
          next = tangentAt(s->flow, sc, tau);
          break;
        }
        s.reset();
      }
      ds /= 2;
    }
    if (!s) {
      br.end = formatted("Newton's method failed on steps down to %.3g after p = %.10g", o.dsMin,
                         last.p);
      break;
    }
    const std::size_t k = br.points.size() - 1;
    // A step past the target is replaced by the orbit at the target itself.
    if ((s->u[n] - o.target) * (p0 - o.target) < 0) {
      const double w = (o.target - u[n]) / (s->u[n] - u[n]);
      const Vector guess = sc.y(u + w * (s->u - u));
      if (std::optional<Solved> t = solveAt(sys, sc, guess, o.target, o)) s = t;
      br.points.push_back(pointOf(sys, sc, *s, ds, o));
      br.end = "the parameter reached its target";
      break;
    }
    br.points.push_back(pointOf(sys, sc, *s, ds, o));

    // Bifurcations between the last two points: a test function changing sign, located by
    // regula falsi (the Illinois variant) on the arclength from the earlier point.
    const auto pointAt = [&](double m) -> std::optional<BranchPoint> {
      const std::optional<Solved> t = correct(sys, sc, u, uFlow, tau, m, o);
      if (!t) return std::nullopt;
      return pointOf(sys, sc, *t, m, o);
    };
    // The parameter settling to 1e-11 also ends the search: near a fold the arclength still
    // moves while the parameter, flat there, no longer does.
    for (Bifurcation& b :
         locateBifurcations(testsOf(br.points[k]), testsOf(br.points[k + 1]), br.points.back(), ds,
                            static_cast<int>(k), 1e-9, 1e-11, pointAt, testsOf))
      br.bifurcations.push_back(std::move(b));

    // A branch through its first point again is a closed loop (the two sides of a locking range
    // joined at their folds): from there it would repeat itself.
    if (k >= 2 && (u[n] - p0) * (s->u[n] - p0) <= 0 && s->u[n] != u[n]) {
      const double w = (p0 - u[n]) / (s->u[n] - u[n]);
      const Vector at = u + w * (s->u - u);
      if ((at - start).lpNorm<Eigen::Infinity>() < 0.02) {
        br.end = "the branch closed on itself";
        break;
      }
    }

    // Step control: longer steps while the corrector converges quickly (its chord steps from the
    // last point's matrix: about five where the step suits) and the branch runs straight,
    // shorter ones where it turns or the corrector labours.
    const double c = next.dot(tau);
    if (s->newton <= 5 && c > 0.995)
      ds = std::min(1.5 * ds, o.dsMax);
    else if (s->newton > 8 || c < 0.95)
      ds = std::max(ds / 2, o.dsMin);
    u = s->u;
    uFlow = s->flow;
    tau = next;
  }
  return br;
}

LightCycle lightCycle(const std::vector<std::vector<double>>& ld) {
  for (std::size_t r = 0; r < ld.size(); ++r)
    if (ld[r].size() != 2)
      throw std::invalid_argument(formatted(
          "LD.txt row %g carries %g light values: the entrained orbit is continued under one "
          "light value per row (time, light).",
          static_cast<double>(r + 1), static_cast<double>(ld[r].size()) - 1));
  const analysis::LightSchedule s = analysis::lightSchedule(ld);
  struct Switch {
    double time, light;
  };
  std::vector<Switch> sw{{ld[0][0], ld[0][1]}};
  for (const auto& row : ld) {
    if (row[0] == sw.back().time)
      sw.back().light = row[1];
    else if (row[1] != sw.back().light)
      sw.push_back({row[0], row[1]});
  }
  LightCycle c;
  c.period = s.period;
  const double tol = 1e-9 * s.period;
  for (const Switch& x : sw)
    if (x.time >= s.firstLightsOn - tol && x.time < s.firstLightsOn + s.period - tol) {
      c.starts.push_back(std::max(0.0, x.time - s.firstLightsOn));
      c.levels.push_back(x.light);
    }
  return c;
}

namespace {

/// The light in force in piece i, the parameter's value p where it is the lit level.
double pieceLight(const LightCycle& c, int k, int i, double p) {
  return k == kLightParameter && i == 0 ? p : c.levels[static_cast<std::size_t>(i)];
}

void setPiece(const LightCycle& c, int k, int i, double p) {
  context::ctx().LD_DEF.at(0, 1) = pieceLight(c, k, i, p);
  if (k >= 0) setParameter(k, p);
}

}  // namespace

ForcedSystem clockForcing(const LightCycle& c, int k, bool exact) {
  const int m = static_cast<int>(c.starts.size());
  if (m < 2 || c.starts[0] != 0 || c.levels.size() != c.starts.size())
    throw std::invalid_argument("The light cycle needs two stretches or more from its lights-on.");
  const bool square = m == 2 && c.levels[0] > c.levels[1];
  if ((k == kLightParameter || k == kPhotoperiodParameter) && !square)
    throw std::invalid_argument(
        std::string(k == kLightParameter ? "The light level" : "The photoperiod") +
        formatted(" is continued on a cycle of one light stretch and one dark one, but the "
                  "job's cycle has %g stretches of constant light.",
                  static_cast<double>(m)));
  std::vector<double> base(static_cast<std::size_t>(m));
  for (int i = 0; i < m; ++i)
    base[static_cast<std::size_t>(i)] =
        (i + 1 < m ? c.starts[static_cast<std::size_t>(i) + 1] : c.period) -
        c.starts[static_cast<std::size_t>(i)];
  ForcedSystem s;
  s.pieces = m;
  const double T = c.period;
  s.duration = [base, k, T](int i, double p, double* dd) {
    const double b = base[static_cast<std::size_t>(i)];
    if (k == kPeriodParameter) {
      if (dd) *dd = b / T;
      return b / T * p;
    }
    if (k == kPhotoperiodParameter) {
      if (dd) *dd = i == 0 ? 1 : -1;
      return i == 0 ? p : T - p;
    }
    if (dd) *dd = 0;
    return b;
  };
  s.rhs = [c, k](int i, double, const Vector& y, double p, Vector& dy) {
    setPiece(c, k, i, p);
    model::equations(0, y, dy);
  };
  if (exact)
    s.jacobian = [c, k](int i, double, const Vector& y, double p, Matrix& J, Vector* gp) {
      setPiece(c, k, i, p);
      model::jacobian(0, y, J);
      if (!gp) return;
      if (k >= 0) {
        *gp = parameterDerivative(k, 0, y);
      } else if (k == kLightParameter && i == 0) {
        // The light enters linearly: the difference over a unit step is exact.
        Vector hi(y.size()), lo(y.size());
        context::ctx().LD_DEF.at(0, 1) = p + 1;
        model::equations(0, y, hi);
        context::ctx().LD_DEF.at(0, 1) = p;
        model::equations(0, y, lo);
        *gp = hi - lo;
      } else {
        *gp = Vector::Zero(y.size());
      }
    };
  return s;
}

int forcedParameterIndex(const std::string& name) {
  if (name == "light") return kLightParameter;
  if (name == "T") return kPeriodParameter;
  if (name == "photoperiod") return kPhotoperiodParameter;
  return parameterIndex(name);
}

ClockBranch forcedClockBranch(const analysis::ClockJob& job, const ForcedBranchRequest& rq) {
  const int k = rq.param;
  if (k < kPhotoperiodParameter || (k >= 0 && static_cast<std::size_t>(k) >= job.params.size()))
    throw std::invalid_argument("The parameter " + branchParameterName(k) +
                                " is not one of the job's.");
  const LightCycle cycle = lightCycle(job.ld);
  const std::string name = branchParameterName(k);
  const double p0 = k >= 0                     ? job.params[static_cast<std::size_t>(k)]
                    : k == kLightParameter     ? cycle.levels[0]
                    : k == kPeriodParameter    ? cycle.period
                    : cycle.starts.size() == 2 ? cycle.starts[1]
                                               : 0;
  if (!std::isfinite(rq.to) || (k == kPeriodParameter && !(rq.to > 0)) ||
      (k == kPhotoperiodParameter && !(rq.to > 0 && rq.to < cycle.period)) ||
      (k == kLightParameter && !(rq.to >= 0)))
    throw std::invalid_argument(
        "The target " + formatted("%g", rq.to) + " of " + name + " is out of its range" +
        (k == kPeriodParameter        ? std::string(": T must be positive.")
         : k == kPhotoperiodParameter ? formatted(": the photoperiod lies strictly between 0 and "
                                                  "the schedule's period %g h.",
                                                  cycle.period)
         : k == kLightParameter       ? std::string(": the light is not negative.")
                                      : std::string(": it must be a finite number.")));
  ForcedSystem sys = clockForcing(cycle, k, rq.exactDerivatives);  // refuses an unsuited cycle
  analysis::OrbitRequest orq = rq.orbit;
  orq.free = false;
  orq.locked = false;
  // Only a run classified as entrained 1:1 has an entrained orbit to continue: the search
  // refuses any other, saying why.
  const analysis::OrbitAnalysis a = analysis::analyseOrbit(job, orq);

  context::SimulationContext own;
  const context::ContextBinding bind(own);
  analysis::useClock(job.params, {{0, cycle.levels[0]}}, {});
  // Each worker thread of the variational runs evaluates the model in a context of its own.
  const std::vector<double> params = job.params;
  const double lit = cycle.levels[0];
  sys.threadContext = [params, lit]() -> std::shared_ptr<void> {
    struct Own {
      context::SimulationContext context;
      context::ContextBinding binding{context};
    };
    auto own = std::make_shared<Own>();
    analysis::useClock(params, {{0, lit}}, {});
    return own;
  };
  ForcedContinuationOptions o;
  o.threads = rq.threads ? rq.threads : std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  o.target = rq.to;
  o.maxPoints = rq.steps;
  o.ds = rq.ds;
  o.dsMax = std::max(rq.dsMax, rq.ds);
  o.integration = orq.integration;
  // Each cycle to 1e-8: enough for the multipliers' test functions and the orbit to 1e-6, at
  // half the cost of the analysis's 1e-10.
  o.integration.relTol = std::max(orq.integration.relTol, 1e-8);
  o.integration.absTol = std::max(orq.integration.absTol, 1e-10);
  o.samples = std::min(orq.samples, 400);  // the amplitudes to about 1e-4
  ClockBranch out;
  out.param = k;
  out.forced = true;
  out.codes = job.codes.empty() ? std::vector<double>{1} : job.codes;
  try {
    out.branch = continueForcedOrbit(sys, a.orbit.y0, p0, o);
  } catch (const std::exception& e) {
    throw std::runtime_error("The continuation of the entrained orbit in " + name + " from " +
                             formatted("%.10g", p0) + " failed: " + e.what());
  }
  // The outputs along each point's orbit, each sample under the light of its stretch.
  analysis::useClock(job.params, {{0, cycle.levels[0]}}, out.codes);
  for (const BranchPoint& b : out.branch.points) {
    Vector lo, hi;
    for (Eigen::Index j = 0; j < b.y.cols(); ++j) {
      // The stretch holding the sample: its start (in fractions of the cycle) at or before it.
      const double x = b.s[j] >= 1 ? 0 : b.s[j];
      int piece = 0;
      double at = 0;
      for (int i = 0; i < sys.pieces; ++i) {
        if (x + 1e-12 >= at / b.period) piece = i;
        at += sys.duration(i, b.p, nullptr);
      }
      setPiece(cycle, k, piece, b.p);
      const Vector v = analysis::outputsAt(0, b.y.col(j));
      lo = j == 0 ? v : lo.cwiseMin(v);
      hi = j == 0 ? v : hi.cwiseMax(v);
    }
    out.amplitudes.push_back(0.5 * (hi - lo));
  }
  return out;
}

}  // namespace maps
