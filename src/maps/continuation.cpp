// Pseudo-arclength continuation of periodic orbits by collocation.
#include "maps/continuation.h"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <exception>
#include <numbers>
#include <stdexcept>
#include <thread>

#include "solvers/periodic_orbit.h"

namespace maps {

const char* kindName(BifurcationKind kind) {
  switch (kind) {
    case BifurcationKind::Fold:
      return "fold";
    case BifurcationKind::PeriodDoubling:
      return "period-doubling";
    case BifurcationKind::Torus:
      return "torus";
    case BifurcationKind::Hopf:
      return "hopf";
  }
  return "?";
}

namespace {

/// A periodic solution as a function of s = t / T on [0, 1]: the cubic Hermite interpolant
/// through the mesh states with the slopes T g(y, p).
struct Curve {
  Vector s;
  Matrix y, dy;
  double T = 0, p = 0;

  /// The value (and the s-derivative when asked) at x.
  void eval(double x, Vector& v, Vector* dv = nullptr) const {
    const Eigen::Index m = s.size();
    const double* b = s.data();
    Eigen::Index k = std::upper_bound(b, b + m, x) - b - 1;
    k = std::clamp<Eigen::Index>(k, 0, m - 2);
    const double h = s[k + 1] - s[k], u = (x - s[k]) / h;
    const double h00 = (1 + 2 * u) * (1 - u) * (1 - u), h10 = u * (1 - u) * (1 - u);
    const double h01 = u * u * (3 - 2 * u), h11 = u * u * (u - 1);
    v = h00 * y.col(k) + (h10 * h) * dy.col(k) + h01 * y.col(k + 1) + (h11 * h) * dy.col(k + 1);
    if (dv) {
      const double d00 = (6 * u * u - 6 * u) / h, d10 = 3 * u * u - 4 * u + 1;
      const double d01 = (6 * u - 6 * u * u) / h, d11 = 3 * u * u - 2 * u;
      *dv = d00 * y.col(k) + d10 * dy.col(k) + d01 * y.col(k + 1) + d11 * dy.col(k + 1);
    }
  }
};

Curve curveOf(const ParamRhs& g, const Vector& s, const Matrix& y, double T, double p) {
  Curve c;
  c.s = s;
  c.y = y;
  c.T = T;
  c.p = p;
  c.dy.resize(y.rows(), y.cols());
  Vector d(y.rows());
  for (Eigen::Index i = 0; i < y.cols(); ++i) {
    g(y.col(i), p, d);
    c.dy.col(i) = T * d;
  }
  return c;
}

/// The normalised secant from b to a: tau_y(s) = (a(s) - b(s)) / norm, tau_T, tau_p, with
/// integral |tau_y|^2 ds + tau_T^2 + tau_p^2 = 1.
struct Tangent {
  const Curve* a = nullptr;
  const Curve* b = nullptr;
  double dT = 0, dp = 0, norm = 1;

  void eval(double x, Vector& v) const {
    Vector va, vb;
    a->eval(x, va);
    b->eval(x, vb);
    v = (va - vb) / norm;
  }
};

/// The integral over [0, 1] of u(s) by Simpson's rule on 400 intervals.
template <class F>
double integrate(const F& u) {
  const int n = 400;
  double sum = u(0.0) + u(1.0);
  for (int i = 1; i < n; ++i) sum += (i % 2 ? 4 : 2) * u(static_cast<double>(i) / n);
  return sum / (3.0 * n);
}

Tangent secant(const Curve& a, const Curve& b) {
  Tangent t;
  t.a = &a;
  t.b = &b;
  Vector va, vb;
  const double yy = integrate([&](double x) {
    a.eval(x, va);
    b.eval(x, vb);
    return (va - vb).squaredNorm();
  });
  t.norm = std::sqrt(yy + (a.T - b.T) * (a.T - b.T) + (a.p - b.p) * (a.p - b.p));
  t.dT = (a.T - b.T) / t.norm;
  t.dp = (a.p - b.p) / t.norm;
  return t;
}

/// The cosine of the angle between two secants.
double cosine(const Tangent& u, const Tangent& v) {
  Vector a, b;
  return integrate([&](double x) {
           u.eval(x, a);
           v.eval(x, b);
           return a.dot(b);
         }) +
         u.dT * v.dT + u.dp * v.dp;
}

struct Solved {
  Curve curve;
  long newton = 0;
};

/// The corrector: the point at arclength ds from `from` along the tangent.
std::optional<Solved> correct(const ParamRhs& g, const Curve& from, const Tangent& tau, double ds,
                              const ContinuationOptions& o) {
  const Eigen::Index n = from.y.rows();
  solvers::BvpMesh guess;
  guess.x = from.s;
  guess.y = Matrix::Zero(n + 2, from.s.size());
  Vector t;
  for (Eigen::Index i = 0; i < from.s.size(); ++i) {
    tau.eval(from.s[i], t);
    guess.y.col(i).head(n) = from.y.col(i) + ds * t;
  }
  Vector p0(2);
  p0 << from.T + ds * tau.dT, from.p + ds * tau.dp;
  const solvers::BvpRhsP f = [&](double x, const Vector& Y, const Vector& P, Vector& dY) {
    Vector gy(n), r, dr, tv;
    g(Y.head(n), P[1], gy);
    dY.head(n) = P[0] * gy;
    from.eval(x, r, &dr);
    tau.eval(x, tv);
    dY[n] = (Y.head(n) - r).dot(dr);
    dY[n + 1] = (Y.head(n) - r).dot(tv);
  };
  const solvers::BcFunP bc = [&](const Vector& ya, const Vector& yb, const Vector& P, Vector& res) {
    res.head(n) = ya.head(n) - yb.head(n);
    res[n] = ya[n];
    res[n + 1] = yb[n];
    res[n + 2] = ya[n + 1];
    res[n + 3] = yb[n + 1] + (P[0] - from.T) * tau.dT + (P[1] - from.p) * tau.dp - ds;
  };
  solvers::BvpOptions bo;
  bo.RelTol = o.relTol;
  bo.AbsTol = 1e-2 * o.relTol;
  bo.NMax = o.nMax;
  bo.residualStates = n;
  if (o.jacobian)
    bo.FJacobianP = [&](double x, const Vector& Y, const Vector& P, Matrix& dfdy, Matrix& dfdp) {
      Matrix jy;
      Vector jp, gy(n), dr, r, tv;
      o.jacobian(Y.head(n), P[1], jy, &jp);
      g(Y.head(n), P[1], gy);
      from.eval(x, r, &dr);
      tau.eval(x, tv);
      dfdy = Matrix::Zero(n + 2, n + 2);
      dfdy.topLeftCorner(n, n) = P[0] * jy;
      dfdy.block(n, 0, 1, n) = dr.transpose();
      dfdy.block(n + 1, 0, 1, n) = tv.transpose();
      dfdp = Matrix::Zero(n + 2, 2);
      dfdp.col(0).head(n) = gy;
      dfdp.col(1).head(n) = P[0] * jp;
    };
  solvers::BvpStats stats;
  try {
    const solvers::BvpSolution sol = solvers::bvp4c(f, bc, guess, p0, bo, &stats);
    if (sol.status != solvers::BvpStatus::Converged || !(sol.parameters[0] > 0)) return {};
    Solved out;
    out.curve = curveOf(g, sol.x, sol.y.topRows(n), sol.parameters[0], sol.parameters[1]);
    out.newton = stats.newtonIterations;
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

/// The monodromy matrix of the orbit: the variational equations over one period, on
/// o.threads stretches at once when asked (each from the collocation's state at its start).
Matrix monodromy(const analysis::Rhs& f, const Curve& c, const ContinuationOptions& o) {
  const unsigned m = std::max(1u, o.threads);
  if (m == 1) return analysis::flowWithVariations(f, 0, c.T, c.y.col(0), o.integration).phi;
  std::vector<Matrix> phi(m);
  std::vector<std::exception_ptr> errors(m);
  std::vector<std::thread> workers;
  for (unsigned j = 0; j < m; ++j)
    workers.emplace_back([&, j] {
      try {
        const std::shared_ptr<void> keep = o.threadContext ? o.threadContext() : nullptr;
        Vector y;
        c.eval(static_cast<double>(j) / m, y);
        if (j == 0) y = c.y.col(0);
        phi[j] =
            analysis::flowWithVariations(f, c.T * j / m, c.T * (j + 1) / m, y, o.integration).phi;
      } catch (...) {
        errors[j] = std::current_exception();
      }
    });
  for (std::thread& w : workers) w.join();
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
  Matrix M = phi[0];
  for (unsigned j = 1; j < m; ++j) M = phi[j] * M;
  return M;
}

BranchPoint pointOf(const ParamRhs& g, const Curve& c, long newton, double ds,
                    const ContinuationOptions& o) {
  BranchPoint b;
  b.p = c.p;
  b.period = c.T;
  b.newton = newton;
  b.ds = ds;
  b.s = c.s;
  b.y = c.y;
  b.amplitude = 0.5 * (c.y.rowwise().maxCoeff() - c.y.rowwise().minCoeff());
  const double p = c.p;
  const analysis::Rhs f = [&g, p](double, const Vector& y, Vector& dy) { g(y, p, dy); };
  ContinuationOptions exact = o;
  if (o.jacobian)
    exact.integration.jacobian = [&o, p](double, const Vector& y, Matrix& J) {
      o.jacobian(y, p, J, nullptr);
    };
  b.multipliers = analysis::floquetMultipliers(monodromy(f, c, exact));
  double best = INFINITY;
  for (std::size_t i = 0; i < b.multipliers.size(); ++i)
    if (std::abs(b.multipliers[i] - 1.0) < best) {
      best = std::abs(b.multipliers[i] - 1.0);
      b.trivial = static_cast<int>(i);
    }
  b.stable = true;
  for (std::size_t i = 0; i < b.multipliers.size(); ++i)
    if (static_cast<int>(i) != b.trivial && std::abs(b.multipliers[i]) >= 1) b.stable = false;
  return b;
}

/// The test functions of a point: each changes sign where its bifurcation lies.
BifurcationTests testsOf(const BranchPoint& b) {
  BifurcationTests t;
  const auto& mu = b.multipliers;
  // The multiplier next nearest 1 after the trivial one: at a fold the two meet, and their sum
  // is far better conditioned than either.
  int second = -1;
  for (std::size_t i = 0; i < mu.size(); ++i)
    if (static_cast<int>(i) != b.trivial &&
        (second < 0 ||
         std::abs(mu[i] - 1.0) < std::abs(mu[static_cast<std::size_t>(second)] - 1.0)))
      second = static_cast<int>(i);
  const double trivial = mu[static_cast<std::size_t>(b.trivial)].real();
  for (std::size_t i = 0; i < mu.size(); ++i) {
    if (static_cast<int>(i) == b.trivial) continue;
    if (mu[i].imag() == 0) {
      t.fold *= static_cast<int>(i) == second ? mu[i].real() + trivial - 2 : mu[i].real() - 1;
      t.doubling *= mu[i].real() + 1;
    } else if (mu[i].imag() > 0) {
      t.torus *= std::norm(mu[i]) - 1;
      ++t.pairs;
    }
  }
  return t;
}

double maxAmplitude(const BranchPoint& b) { return b.amplitude.maxCoeff(); }

/// The integral over s of (a(s) - mean of a) . (b(s) - mean of b).
double deviationProduct(const Curve& a, const Curve& b) {
  const Vector ma = a.y.rowwise().mean(), mb = b.y.rowwise().mean();
  Vector va, vb;
  return integrate([&](double x) {
    a.eval(x, va);
    b.eval(x, vb);
    return (va - ma).dot(vb - mb);
  });
}

/// The real part of the complex eigenvalue pair of the steady state with the largest real part
/// (NaN when there is none), the steady state updated.
double criticalReal(const ParamRhs& g, double p, Vector& x, double* imag = nullptr,
                    std::vector<std::complex<double>>* all = nullptr) {
  x = steadyState(g, p, x);
  const std::vector<std::complex<double>> ev = steadyEigenvalues(g, p, x);
  if (all) *all = ev;
  double best = std::nan("");
  for (const auto& l : ev)
    if (l.imag() > 0 && !(l.real() <= best)) {
      best = l.real();
      if (imag) *imag = l.imag();
    }
  return best;
}

std::optional<Bifurcation> locateHopf(const ParamRhs& g, const BranchPoint& last,
                                      const BranchPoint& before, int after) {
  const Vector mean = last.y.rowwise().mean();
  const double a1 = std::pow(maxAmplitude(last), 2), a0 = std::pow(maxAmplitude(before), 2);
  // The amplitude squared is nearly linear in p near a Hopf point: its zero is the first guess.
  double p1 = last.p;
  double p0 = a0 != a1 ? last.p - a1 * (last.p - before.p) / (a1 - a0) : last.p;
  if (p0 == p1) p0 = p1 + 1e-3 * (last.p - before.p);
  try {
    Vector x = mean;
    double h1 = criticalReal(g, p1, x);
    Vector x1 = x;
    double h0 = criticalReal(g, p0, x);
    for (int it = 0; it < 60 && std::isfinite(h0) && std::isfinite(h1) && h0 != h1; ++it) {
      const double p = p0 - h0 * (p0 - p1) / (h0 - h1);
      p1 = p0;
      h1 = h0;
      x1 = x;
      p0 = p;
      h0 = criticalReal(g, p0, x);
      if (std::abs(p0 - p1) <= 1e-13 * (1 + std::abs(p0))) break;
    }
    if (!std::isfinite(h0) || std::abs(h0) > 1e-8) return {};
    Bifurcation b;
    b.kind = BifurcationKind::Hopf;
    b.p = p0;
    b.after = after;
    double omega = 0;
    std::vector<std::complex<double>> ev;
    criticalReal(g, p0, x, &omega, &ev);
    b.steadyState = x;
    b.period = 2 * std::numbers::pi / omega;
    for (const auto& l : ev) b.multipliers.push_back(std::exp(l * b.period));
    std::sort(b.multipliers.begin(), b.multipliers.end(),
              [](auto u, auto v) { return std::abs(u) > std::abs(v); });
    const double eps = std::max(1e-6, 1e-3 * std::abs(last.p - p0)) * (last.p > p0 ? 1 : -1);
    Vector xs = x;
    b.realBefore = criticalReal(g, p0 + eps, xs);
    xs = x;
    b.realAfter = criticalReal(g, p0 - eps, xs);
    return b;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

Vector steadyState(const ParamRhs& g, double p, const Vector& x0) {
  const analysis::Rhs f = [&g, p](double, const Vector& y, Vector& dy) { g(y, p, dy); };
  Vector x = x0, r(x.size());
  for (int it = 0; it < 60; ++it) {
    f(0, x, r);
    const Matrix J = analysis::jacobian(f, 0, x);
    const Vector dx = J.fullPivLu().solve(r);
    x -= dx;
    if (!x.allFinite()) break;
    if (dx.lpNorm<Eigen::Infinity>() <= 1e-13 * (1 + x.lpNorm<Eigen::Infinity>())) return x;
  }
  char buf[160];
  std::snprintf(buf, sizeof buf,
                "The steady state at p = %.10g was not found: Newton did not "
                "converge in 60 iterations.",
                p);
  throw std::runtime_error(buf);
}

std::vector<std::complex<double>> steadyEigenvalues(const ParamRhs& g, double p, const Vector& x) {
  const analysis::Rhs f = [&g, p](double, const Vector& y, Vector& dy) { g(y, p, dy); };
  const Eigen::EigenSolver<Matrix> es(analysis::jacobian(f, 0, x), false);
  std::vector<std::complex<double>> ev(es.eigenvalues().begin(), es.eigenvalues().end());
  std::sort(ev.begin(), ev.end(), [](auto u, auto v) {
    return u.real() != v.real() ? u.real() > v.real() : u.imag() > v.imag();
  });
  return ev;
}

std::vector<Bifurcation> locateBifurcations(
    const BifurcationTests& before, const BifurcationTests& after, const BranchPoint& last,
    double ds, int index, double width, double pStall,
    const std::function<std::optional<BranchPoint>(double m)>& pointAt,
    const std::function<BifurcationTests(const BranchPoint&)>& testsOf) {
  struct Watch {
    BifurcationKind kind;
    double BifurcationTests::*value;
  };
  std::vector<Bifurcation> found;
  for (const Watch w : {Watch{BifurcationKind::Fold, &BifurcationTests::fold},
                        Watch{BifurcationKind::PeriodDoubling, &BifurcationTests::doubling},
                        Watch{BifurcationKind::Torus, &BifurcationTests::torus}}) {
    if (!(before.*(w.value) * (after.*(w.value)) < 0)) continue;
    if (w.kind == BifurcationKind::Torus && before.pairs != after.pairs) continue;
    double a = 0, fa = before.*(w.value), b = ds, fb = after.*(w.value);
    BranchPoint at = last;
    int side = 0;
    for (int it = 0; it < 40 && std::abs(b - a) > width * ds; ++it) {
      const double m = (a * fb - b * fa) / (fb - fa);
      std::optional<BranchPoint> trial = pointAt(m);
      if (!trial) break;
      const double pBefore = at.p;
      at = std::move(*trial);
      const double fm = testsOf(at).*(w.value);
      if (fm == 0) break;
      if (pStall > 0 && it > 1 && std::abs(at.p - pBefore) <= pStall * (1 + std::abs(at.p))) break;
      if ((fm < 0) == (fa < 0)) {
        a = m;
        fa = fm;
        if (side == -1) fb /= 2;
        side = -1;
      } else {
        b = m;
        fb = fm;
        if (side == 1) fa /= 2;
        side = 1;
      }
    }
    Bifurcation bif;
    bif.kind = w.kind;
    bif.p = at.p;
    bif.period = at.period;
    bif.multipliers = at.multipliers;
    bif.after = index;
    found.push_back(std::move(bif));
  }
  return found;
}

Branch continueOrbit(const ParamRhs& g, const solvers::BvpMesh& seed, double p0,
                     const ContinuationOptions& o) {
  if (o.maxPoints < 2) throw std::invalid_argument("A branch needs two points or more.");
  if (!(o.ds > 0 && o.dsMin > 0 && o.dsMax >= o.ds))
    throw std::invalid_argument("The arclength steps must be positive with ds <= dsMax.");
  if (!std::isfinite(o.target) || o.target == p0) {
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  "The branch starts at p = %.10g and must head for another finite value.", p0);
    throw std::invalid_argument(buf);
  }
  const double dir = o.target > p0 ? 1 : -1;
  solvers::PeriodicOrbitOptions po;
  po.RelTol = o.relTol;
  po.AbsTol = 1e-2 * o.relTol;
  po.NMax = o.nMax;
  po.estimateError = false;
  double jacobianAt = p0;  // the parameter of the orbit being solved, for po.jacobian
  if (o.jacobian)
    po.jacobian = [&o, &jacobianAt](const Vector& y, Matrix& J) {
      o.jacobian(y, jacobianAt, J, nullptr);
    };
  const auto orbitAt = [&](double p, const solvers::BvpMesh& from) {
    const solvers::AutonomousRhs h = [&g, p](const Vector& y, Vector& dy) { g(y, p, dy); };
    jacobianAt = p;
    const solvers::PeriodicOrbit c = solvers::periodicOrbit(h, from, po);
    if (c.status != solvers::BvpStatus::Converged) {
      char buf[120];
      std::snprintf(buf, sizeof buf, "The collocation found no periodic orbit at p = %.10g: ", p);
      throw std::runtime_error(buf + c.message);
    }
    return std::make_pair(curveOf(g, c.t / c.period, c.y, c.period, p), c.stats.newtonIterations);
  };

  Branch br;
  std::deque<Curve> curves;  // stable addresses: the secants point into it
  const auto [c0, n0] = orbitAt(p0, seed);
  curves.push_back(c0);
  br.points.push_back(pointOf(g, c0, n0, 0, o));
  const double step = o.firstStep != 0 ? o.firstStep : dir * 0.1 * o.ds;
  solvers::BvpMesh next;
  next.x = c0.s * c0.T;
  next.y = c0.y;
  const auto [c1, n1] = orbitAt(p0 + step, next);
  curves.push_back(c1);
  br.points.push_back(pointOf(g, c1, n1, std::abs(step), o));
  const double amp0 = maxAmplitude(br.points[0]);

  double ds = o.ds;
  while (true) {
    const std::size_t k = curves.size() - 1;
    const BranchPoint& last = br.points.back();
    if (last.p == o.target) {
      br.end = "the parameter reached its target";
      break;
    }
    if (static_cast<int>(br.points.size()) >= o.maxPoints) {
      br.end = "the branch has its largest number of points";
      break;
    }
    const Tangent tau = secant(curves[k], curves[k - 1]);
    std::optional<Solved> s;
    while (ds >= o.dsMin && !(s = correct(g, curves[k], tau, ds, o))) ds /= 2;
    if (!s) {
      // Collocation failing on ever shorter steps as the orbit shrinks is the Hopf end too.
      std::optional<Bifurcation> h;
      if (maxAmplitude(last) < 0.3 * amp0)
        h = locateHopf(g, last, br.points[k - 1], static_cast<int>(k));
      if (h) {
        br.bifurcations.push_back(*h);
        br.end = "the oscillation ends at a Hopf point";
      } else {
        char buf[200];
        std::snprintf(buf, sizeof buf,
                      "the collocation failed on steps down to %.3g after p = %.10g", o.dsMin,
                      last.p);
        br.end = buf;
      }
      break;
    }
    // A step whose secant turns sharply from the last one has jumped along the branch: it is
    // taken again, shorter.
    const Tangent turned = secant(s->curve, curves[k]);
    if (cosine(turned, tau) < 0.9 && ds / 2 >= o.dsMin) {
      ds /= 2;
      continue;
    }
    // The end of the oscillation: the amplitude falling below its fraction of the first
    // point's (beyond lies the steady state, a trivial solution of the collocation for any
    // period), or a step through the Hopf point, which lands on the same small orbit half a
    // period on (its deviation from the mean points against the last one's). Neither point is
    // kept.
    const double amplitude =
        0.5 * (s->curve.y.rowwise().maxCoeff() - s->curve.y.rowwise().minCoeff()).maxCoeff();
    if (amplitude < o.hopfAmplitude * amp0 || deviationProduct(s->curve, curves[k]) < 0) {
      if (auto h = locateHopf(g, last, br.points[k - 1], static_cast<int>(k))) {
        br.bifurcations.push_back(*h);
        br.end = "the oscillation ends at a Hopf point";
      } else {
        br.end =
            "the orbit shrank through zero amplitude, but no steady state with eigenvalues "
            "crossing the imaginary axis was found";
      }
      break;
    }
    // A step past the target is replaced by the orbit at the target itself.
    if ((s->curve.p - o.target) * (p0 - o.target) < 0) {
      solvers::BvpMesh from;
      from.x = curves[k].s * curves[k].T;
      from.y = curves[k].y;
      try {
        const auto [c, newton] = orbitAt(o.target, from);
        s->curve = c;
        s->newton = newton;
      } catch (const std::exception&) {
        // keep the step past the target: the branch still ends there
      }
      curves.push_back(s->curve);
      br.points.push_back(pointOf(g, s->curve, s->newton, ds, o));
      br.end = "the parameter reached its target";
      break;
    }
    curves.push_back(s->curve);
    br.points.push_back(pointOf(g, s->curve, s->newton, ds, o));

    // Bifurcations between the last two points: a test function changing sign, located by
    // regula falsi (the Illinois variant) on the arclength from the earlier point.
    const auto pointAt = [&](double m) -> std::optional<BranchPoint> {
      const std::optional<Solved> t = correct(g, curves[k], tau, m, o);
      if (!t) return std::nullopt;
      return pointOf(g, t->curve, t->newton, m, o);
    };
    for (Bifurcation& b :
         locateBifurcations(testsOf(br.points[k]), testsOf(br.points[k + 1]), br.points.back(), ds,
                            static_cast<int>(k), 1e-13, 0, pointAt, testsOf))
      br.bifurcations.push_back(std::move(b));

    // Step control: longer steps while Newton converges quickly and the branch runs straight,
    // shorter ones where it turns or Newton labours.
    const Tangent now = secant(curves[k + 1], curves[k]);
    const double c = cosine(now, tau);
    if (s->newton <= 6 && c > 0.995)
      ds = std::min(1.5 * ds, o.dsMax);
    else if (s->newton > 12 || c < 0.95)
      ds = std::max(ds / 2, o.dsMin);
  }
  return br;
}

}  // namespace maps
