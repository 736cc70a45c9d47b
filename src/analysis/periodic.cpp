// Periodic orbits by Newton shooting with the variational equations, Floquet multipliers and
// the adjoint phase response.
#include "analysis/periodic.h"

#include <Eigen/Eigenvalues>
#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "analysis/format.h"
#include "solvers/integrate.h"

namespace analysis {

namespace {

// Carries over only what holds for every system integrated here. The Jacobian is left unset
// because its size must match the integrated vector, so flowWithVariations and phaseResponse set
// one built for theirs.
solvers::Options options(const Integration& in) {
  solvers::Options o;
  o.RelTol = in.relTol;
  o.AbsTol = in.absTol;
  o.MaxStep = in.maxStep;
  o.Breakpoints = in.breakpoints;
  return o;
}

// Turns an early stop into an exception, so that the state where the solver gave up is not taken
// for the state at t1. The text in what continues "The integration of ".
void check(const solvers::Result& r, const char* what, double t0, double t1) {
  if (!r.completed) {
    char buf[160];
    std::snprintf(buf, sizeof buf, " over [%g, %g] h stopped at t = %.6g h: ", t0, t1, r.tLast);
    throw std::runtime_error(std::string("The integration of ") + what + buf + r.message);
  }
}

/// Products with df/dy: over the whole matrix, or, when the integration names the entries where
/// J can be nonzero, over those alone (the clock's 65 of 529: a seventh of the work).
class JacobianProduct {
 public:
  // Splits the pattern into rows and columns and prepares the bookkeeping of applyMatrix. For n =
  // 3 and the entries (0,0), (0,2), (2,1), m_first is true, false, true and m_empty holds row 1.
  // List a pair once: the products add a repeated pair twice.
  JacobianProduct(const Integration& in, Eigen::Index n) : m_n(n) {
    for (const auto& [i, j] : in.jacobianPattern) {
      if (i < 0 || j < 0 || i >= n || j >= n)
        throw std::invalid_argument(format(
            "The Jacobian's pattern names the entry (%g, %g) (from 0) of a system of %g states.", i,
            j, static_cast<double>(n)));
      m_rows.push_back(i);
      m_cols.push_back(j);
    }
    m_values.resize(m_rows.size());
    // The first entry of each row writes it, the later ones add to it; rows without an entry
    // are zero.
    std::vector<bool> seen(static_cast<std::size_t>(n), false);
    for (const Eigen::Index i : m_rows) {
      m_first.push_back(!seen[static_cast<std::size_t>(i)]);
      seen[static_cast<std::size_t>(i)] = true;
    }
    for (Eigen::Index i = 0; i < n; ++i)
      if (!seen[static_cast<std::size_t>(i)]) m_empty.push_back(i);
  }

  // Also tells the layout that applyMatrix reads and writes, which flowWithVariations needs to
  // know when it unpacks Phi.
  bool sparse() const { return !m_rows.empty(); }

  /// out = J in for one vector of n entries.
  void apply(const Matrix& J, const double* in, double* out) {
    if (!sparse()) {
      // noalias writes straight into out, so in and out must not overlap. The sparse branch needs
      // the same, since it clears out before it reads in.
      Eigen::Map<Vector>(out, m_n).noalias() = J * Eigen::Map<const Vector>(in, m_n);
      return;
    }
    gather(J);
    std::fill(out, out + m_n, 0.0);
    for (std::size_t k = 0; k < m_rows.size(); ++k) out[m_rows[k]] += m_values[k] * in[m_cols[k]];
  }

  /// out = J in for n by n matrices: column-major when J is dense, row-major (each row of n
  /// entries contiguous) with a pattern, so that every entry of J scales one whole row.
  void applyMatrix(const Matrix& J, const double* in, double* out) {
    if (!sparse()) {
      Eigen::Map<Matrix>(out, m_n, m_n).noalias() = J * Eigen::Map<const Matrix>(in, m_n, m_n);
      return;
    }
    gather(J);
    // The loop below reaches only rows that have an entry, and out may hold values of an earlier
    // evaluation, so the rows without one are cleared here.
    for (const Eigen::Index i : m_empty) std::fill(out + i * m_n, out + (i + 1) * m_n, 0.0);
    // Row i of the product is the sum of J(i, j) times row j of in. With n = 3 the entry (0, 2)
    // scales in[6..8] into out[0..2]. The order must stay that of the constructor's loop, or
    // m_first would overwrite a partly summed row.
    for (std::size_t k = 0; k < m_rows.size(); ++k) {
      const double v = m_values[k];
      const double* x = in + m_cols[k] * m_n;
      double* o = out + m_rows[k] * m_n;
      if (m_first[k]) {
        for (Eigen::Index c = 0; c < m_n; ++c) o[c] = v * x[c];
      } else {
        for (Eigen::Index c = 0; c < m_n; ++c) o[c] += v * x[c];
      }
    }
  }

  /// out = -J^T in, for one column.
  void applyMinusTransposed(const Matrix& J, const Vector& in, Vector& out) {
    if (m_rows.empty()) {
      out.noalias() = -J.transpose() * in;
      return;
    }
    gather(J);
    // Here the entries scatter by column, so the row-based m_first does not apply and the whole
    // vector is cleared first.
    out.setZero(m_n);
    for (std::size_t k = 0; k < m_rows.size(); ++k) out[m_cols[k]] -= m_values[k] * in[m_rows[k]];
  }

 private:
  // Copies the listed entries out of J, so it must run again whenever J has been refilled; each
  // product calls it first.
  void gather(const Matrix& J) {
    for (std::size_t k = 0; k < m_rows.size(); ++k) m_values[k] = J(m_rows[k], m_cols[k]);
  }

  Eigen::Index m_n;
  std::vector<Eigen::Index> m_rows, m_cols, m_empty;
  std::vector<bool> m_first;
  std::vector<double> m_values;
};

/// Largest |d_i| / max(|y_i|, floor).
double relativeSize(const Vector& d, const Vector& y, double floor) {
  // Callers pass absTol / relTol as the floor, 0.01 with the default tolerances. A component at 0
  // corrected by 1e-11 then counts as 1e-9 instead of dividing by zero.
  return (d.array().abs() / y.array().abs().max(floor)).maxCoeff();
}

}  // namespace

Matrix jacobian(const Rhs& f, double t, const Vector& y) {
  const Eigen::Index n = y.size();
  Matrix J(n, n);
  Vector yp = y, fp(n), fm(n);
  // About 6e-6. The cube root of the rounding unit balances the truncation error of a central
  // difference, which grows as h squared, against its rounding error, which grows as 1/h.
  const double rel = std::cbrt(std::numeric_limits<double>::epsilon());
  for (Eigen::Index j = 0; j < n; ++j) {
    // The step follows the size of the component; the floor of 1e-6 keeps it nonzero, about 6e-12,
    // when the component is 0.
    const double h = rel * std::max(std::abs(y[j]), 1e-6);
    yp[j] = y[j] + h;
    f(t, yp, fp);
    yp[j] = y[j] - h;
    f(t, yp, fm);
    // Restored exactly, so that the next column perturbs its own component alone.
    yp[j] = y[j];
    J.col(j) = (fp - fm) / (2 * h);
  }
  return J;
}

Vector flow(const Rhs& f, double t0, double t1, const Vector& y0, const Integration& integration,
            const std::vector<double>& sampleTimes,
            const std::function<void(double t, const Vector& y)>& sample) {
  solvers::Options o = options(integration);
  o.sampleTimes = sampleTimes;
  o.sampleFcn = sample;
  const solvers::Result r = solvers::solve(integration.method, f, t0, t1, y0, o);
  check(r, "the orbit", t0, t1);
  return r.yLast;
}

Flow flowWithVariations(const Rhs& f, double t0, double t1, const Vector& y0,
                        const Integration& integration) {
  const Eigen::Index n = y0.size();
  // Any name but these three takes the column-by-column path.
  const bool implicitMethod = integration.method != "ode45" && integration.method != "ode23" &&
                              integration.method != "ode113";
  Vector fy(n);
  if (implicitMethod) {
    // The implicit methods form the Jacobian of what they integrate by differences, column by
    // column: for the n + n^2 system that is n + n^2 columns. So each column of Phi is
    // integrated with the state alone, its derivative J v a central difference along v.
    Vector fp(n), fm(n), yp(n);
    const double rel = std::cbrt(std::numeric_limits<double>::epsilon());
    const Rhs column = [&](double t, const Vector& u, Vector& du) {
      const auto y = u.head(n);
      const auto v = u.tail(n);
      f(t, y, fy);
      du.head(n) = fy;
      const double vn = v.lpNorm<Eigen::Infinity>();
      // A zero direction has a zero derivative, and the step below would divide by its norm.
      if (vn == 0) {
        du.tail(n).setZero();
        return;
      }
      // Dividing by the norm of v makes the displacement h v depend on the size of y alone. With
      // |y| = 2 and |v| = 1000, h is about 1.2e-8 and the largest displacement 1.2e-5, however
      // much v has grown.
      const double h = rel * std::max(y.lpNorm<Eigen::Infinity>(), 1e-6) / vn;
      yp = y + h * v;
      f(t, yp, fp);
      yp = y - h * v;
      f(t, yp, fm);
      du.tail(n) = (fp - fm) / (2 * h);
    };
    Matrix J(n, n);
    Vector y(n);
    JacobianProduct product(integration, n);
    const Rhs exactColumn = [&](double t, const Vector& u, Vector& du) {
      y = u.head(n);
      f(t, y, fy);
      du.head(n) = fy;
      integration.jacobian(t, y, J);
      product.apply(J, u.data() + n, du.data() + n);
    };
    solvers::Options o = options(integration);
    if (integration.jacobian) {
      // The iteration matrix of the pair (y, v): df/dy on both diagonal blocks, the term of
      // the second derivatives left out (it only slows the simplified Newton iteration).
      o.Jacobian = [&](double t, const Vector& u, Matrix& M) {
        integration.jacobian(t, u.head(n), J);
        M = Matrix::Zero(2 * n, 2 * n);
        M.topLeftCorner(n, n) = J;
        M.bottomRightCorner(n, n) = J;
      };
    }
    Flow out{y0, Matrix(n, n)};
    for (Eigen::Index j = 0; j < n; ++j) {
      // Each run starts again from y0 beside the j-th unit vector, so its tail ends as column j of
      // Phi(t1).
      Vector u = Vector::Zero(2 * n);
      u.head(n) = y0;
      u[n + j] = 1;
      const solvers::Result r = solvers::solve(
          integration.method, integration.jacobian ? exactColumn : column, t0, t1, u, o);
      check(r, "the variational equations", t0, t1);
      out.phi.col(j) = r.yLast.tail(n);
      // Every run carries the same state along, so the first one supplies it.
      if (j == 0) out.y = r.yLast.head(n);
    }
    return out;
  }
  Vector y(n);
  Matrix J(n, n);
  JacobianProduct product(integration, n);
  const Rhs augmented = [&](double t, const Vector& u, Vector& du) {
    y = u.head(n);
    f(t, y, fy);
    du.head(n) = fy;
    if (integration.jacobian)
      integration.jacobian(t, y, J);
    else
      J = jacobian(f, t, y);
    product.applyMatrix(J, u.data() + n, du.data() + n);
  };
  Vector u(n + n * n);
  u.head(n) = y0;
  // The identity is its own transpose, so this start serves both layouts of applyMatrix.
  Eigen::Map<Matrix>(u.data() + n, n, n).setIdentity();
  const solvers::Result r =
      solvers::solve(integration.method, augmented, t0, t1, u, options(integration));
  check(r, "the variational equations", t0, t1);
  const Eigen::Map<const Matrix> phi(r.yLast.data() + n, n, n);
  // With a pattern the rows of Phi lie contiguous in u, so this column-major map reads the
  // transpose and has to be turned back. Either return copies Phi out of r before r goes.
  if (product.sparse()) return {r.yLast.head(n), phi.transpose()};
  return {r.yLast.head(n), phi};
}

Orbit freeOrbit(const Rhs& f, const Vector& y0, double T0, const Integration& integration,
                const Shooting& shooting) {
  const Eigen::Index n = y0.size();
  Vector normal(n);
  f(0, y0, normal);
  // Written as a negation so that a NaN rate is refused as well as a zero one.
  if (!(normal.norm() > 0))
    throw std::runtime_error(
        "The free-running orbit cannot be searched from a state where the system is at rest "
        "(its rate of change is zero): it does not oscillate there.");
  normal /= normal.norm();
  // Stays at the first guess while o.y0 moves, so the plane of the phase condition is the same in
  // every iteration.
  const Vector& anchor = y0;

  Orbit o;
  o.y0 = y0;
  o.period = T0;
  Vector fT(n);
  for (int it = 1; it <= shooting.maxIterations; ++it) {
    const Flow fl = flowWithVariations(f, 0, o.period, o.y0, integration);
    const Vector r = fl.y - o.y0;
    f(o.period, fl.y, fT);
    Matrix A = Matrix::Zero(n + 1, n + 1);
    A.topLeftCorner(n, n) = fl.phi - Matrix::Identity(n, n);
    A.topRightCorner(n, 1) = fT;
    A.bottomLeftCorner(1, n) = normal.transpose();
    Vector b(n + 1);
    b.head(n) = -r;
    b[n] = -normal.dot(o.y0 - anchor);
    const Vector d = A.fullPivLu().solve(b);
    o.y0 += d.head(n);
    o.period += d[n];
    o.lastPeriodStep = std::abs(d[n]);
    // The monodromy matrix and the residual belong to the start and period before this iteration's
    // correction, which on return differ from the stored ones by no more than the tolerance.
    o.monodromy = fl.phi;
    o.iterations = it;
    o.residual = r.cwiseAbs().maxCoeff();
    if (!std::isfinite(o.period) || o.period <= 0 || !o.y0.allFinite())
      throw std::runtime_error(format(
          "The search for the free-running orbit diverged at Newton iteration %g (period %g h): "
          "the start is too far from a periodic orbit.",
          it, o.period));
    // Both corrections must be small: for a period of 24 and a tolerance of 1e-9, that of the
    // period at most 2.4e-8. A minIterations above maxIterations can never be met and ends in the
    // throw below.
    if (it >= shooting.minIterations &&
        relativeSize(d.head(n), o.y0, integration.absTol / integration.relTol) <=
            shooting.tolerance &&
        std::abs(d[n]) <= shooting.tolerance * o.period)
      return o;
  }
  throw std::runtime_error(
      format("The search for the free-running orbit did not converge in %g Newton iterations (last "
             "residual %.3g): the system may have no stable periodic orbit near the start.",
             shooting.maxIterations, o.residual));
}

Orbit forcedOrbit(const Rhs& f, double t0, double T, const Vector& y0,
                  const Integration& integration, const Shooting& shooting) {
  const Eigen::Index n = y0.size();
  Orbit o;
  o.t0 = t0;
  o.period = T;
  o.y0 = y0;
  for (int it = 1; it <= shooting.maxIterations; ++it) {
    const Flow fl = flowWithVariations(f, t0, t0 + T, o.y0, integration);
    const Vector r = fl.y - o.y0;
    // The schedule fixes both period and phase, so no border is needed as in freeOrbit. The system
    // is solvable as long as no multiplier equals 1.
    const Vector d = (fl.phi - Matrix::Identity(n, n)).fullPivLu().solve(-r);
    o.y0 += d;
    o.monodromy = fl.phi;
    o.iterations = it;
    o.residual = r.cwiseAbs().maxCoeff();
    if (!o.y0.allFinite())
      throw std::runtime_error(
          format("The search for the entrained orbit diverged at Newton iteration %g.", it));
    if (it >= shooting.minIterations &&
        relativeSize(d, o.y0, integration.absTol / integration.relTol) <= shooting.tolerance)
      return o;
  }
  throw std::runtime_error(
      format("The search for the entrained orbit did not converge in %g Newton iterations (last "
             "residual %.3g): the rhythm may not entrain to the schedule.",
             shooting.maxIterations, o.residual));
}

std::vector<std::complex<double>> floquetMultipliers(const Matrix& monodromy) {
  // The false skips the eigenvectors, which are not used.
  Eigen::EigenSolver<Matrix> es(monodromy, false);
  if (es.info() != Eigen::Success)
    throw std::runtime_error("The eigenvalues of the monodromy matrix could not be computed.");
  std::vector<std::complex<double>> mu(es.eigenvalues().begin(), es.eigenvalues().end());
  std::sort(mu.begin(), mu.end(), [](std::complex<double> a, std::complex<double> b) {
    const double ma = std::abs(a), mb = std::abs(b);
    // A conjugate pair such as 0.3 + 0.4i and 0.3 - 0.4i ties at modulus 0.5; the argument then
    // puts the one with positive imaginary part first, which keeps the order repeatable.
    return ma != mb ? ma > mb : std::arg(a) > std::arg(b);
  });
  return mu;
}

PhaseResponse phaseResponse(const Rhs& f, const Orbit& orbit, int samples,
                            const Integration& integration) {
  if (samples < 8) throw std::invalid_argument("A phase response needs at least 8 samples.");
  const Eigen::Index n = orbit.y0.size();
  const double T = orbit.period, t0 = orbit.t0, h = T / samples;
  PhaseResponse pr;
  for (int k = 0; k <= samples; ++k) pr.times.push_back(t0 + k * h);
  // samples * h may round to slightly off T; the last sample must be exactly the end of the
  // integration.
  pr.times.back() = t0 + T;
  flow(f, t0, t0 + T, orbit.y0, integration, pr.times,
       [&](double, const Vector& y) { pr.gamma.push_back(y); });
  // gammaAt indexes gamma and rate by sample number, so a missing sample would shift or overrun
  // the interpolation.
  if (pr.gamma.size() != pr.times.size())
    throw std::runtime_error("The orbit was not sampled over its whole period.");
  std::vector<Vector> rate(pr.gamma.size(), Vector(n));
  for (std::size_t k = 0; k < pr.gamma.size(); ++k) f(pr.times[k], pr.gamma[k], rate[k]);

  // Z(t0): the left eigenvector of the monodromy matrix for the multiplier 1.
  const Matrix B = (orbit.monodromy - Matrix::Identity(n, n)).transpose();
  // Singular values come in decreasing order, so the last column of V is the direction B shrinks
  // most. This gives the eigenvector even when the computed multiplier is only close to 1.
  Eigen::JacobiSVD<Matrix> svd(B, Eigen::ComputeFullV);
  Vector z0 = svd.matrixV().col(n - 1);
  // Fixes the length and sign left open by the SVD. The adjoint equation conserves Z . f along the
  // orbit, so normalising at t0 is enough, and normError measures the drift.
  z0 /= z0.dot(rate[0]);

  // The orbit between samples: the cubic Hermite interpolant of the samples and their rates.
  Vector g(n);
  const auto gammaAt = [&](double t) -> const Vector& {
    const double s = std::clamp((t - t0) / h, 0.0, static_cast<double>(samples));
    // The cap keeps k + 1 a valid index at the end of the period: with 8 samples, t = t0 + T gives
    // s = 8, k = 7 and x = 1, which is gamma[8]. The returned reference is to the shared g, valid
    // until the next call.
    const int k = std::min(static_cast<int>(s), samples - 1);
    const double x = s - k, x2 = x * x, x3 = x2 * x;
    g = (2 * x3 - 3 * x2 + 1) * pr.gamma[k] + (x3 - 2 * x2 + x) * h * rate[k] +
        (-2 * x3 + 3 * x2) * pr.gamma[k + 1] + (x3 - x2) * h * rate[k + 1];
    return g;
  };
  JacobianProduct product(integration, n);
  Matrix J(n, n);
  const Rhs adjoint = [&](double t, const Vector& z, Vector& dz) {
    if (integration.jacobian)
      integration.jacobian(t, gammaAt(t), J);
    else
      J = jacobian(f, t, gammaAt(t));
    product.applyMinusTransposed(J, z, dz);
  };
  // The adjoint runs from t0 + T down to t0, so its sample times must descend. In that direction
  // the components of Z belonging to multipliers inside the unit circle decay, while forward in
  // time they would grow.
  std::vector<double> back(pr.times.rbegin(), pr.times.rend());
  solvers::Options o = options(integration);
  if (integration.jacobian) {
    // The adjoint is linear: its Jacobian is -J^T exactly.
    o.Jacobian = [&](double t, const Vector&, Matrix& M) {
      integration.jacobian(t, gammaAt(t), M);
      // eval makes a copy first; transposing M into itself would read entries already overwritten.
      M = -M.transpose().eval();
    };
  }
  o.sampleTimes = back;
  o.sampleFcn = [&](double, const Vector& z) { pr.z.push_back(z); };
  const solvers::Result r = solvers::solve(integration.method, adjoint, t0 + T, t0, z0, o);
  check(r, "the adjoint equation", t0 + T, t0);
  if (pr.z.size() != pr.times.size())
    throw std::runtime_error("The adjoint was not sampled over the whole period.");
  // Puts z in the order of times, gamma and rate, which the check below pairs by index; front is
  // then the value at t0, a whole period away from the starting z0.
  std::reverse(pr.z.begin(), pr.z.end());
  for (std::size_t k = 0; k < pr.z.size(); ++k)
    pr.normError = std::max(pr.normError, std::abs(pr.z[k].dot(rate[k]) - 1));
  pr.periodicError = (pr.z.front() - z0).norm() / z0.norm();
  return pr;
}

}  // namespace analysis
