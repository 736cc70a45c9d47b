// The collocation residual, Jacobian, Newton solve, residual control and mesh changes of bvp4c.
#include "solvers/bvp_collocation.h"

#include <Eigen/SparseLU>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "context/message.h"
#include "solvers/solver_error.h"

namespace solvers::bvp {

namespace {

using SpMat = Eigen::SparseMatrix<double>;
using Triplet = Eigen::Triplet<double>;

constexpr double kEps = std::numeric_limits<double>::epsilon();
// Newton: the smallest damping factor tried before the iteration is given up.
constexpr double kMinDamping = 1.0 / 1024;
// Interior 5-point Lobatto nodes on [0, 1] (the ends and the midpoint are collocation points,
// where the residual vanishes) and their weight.
const double kLobattoOffset = 0.5 * std::sqrt(3.0 / 7.0);
constexpr double kLobattoWeight = 49.0 / 180.0;
// A residual this many times the tolerance splits an interval in three, not two.
constexpr double kSplitThree = 100;
// Two neighbours whose residuals are both below tolerance / kMergeBelow are merged: the
// residual scales as h^4, so the merged interval stays well within the tolerance.
constexpr double kMergeBelow = 50;

using context::num;

// Writes the finite-difference Jacobian of f at (x, y), f0 = f(x, y), into J.
void fdJacobian(const Problem& p, double x, const Vector& y, const Vector& f0, Matrix& J) {
  const double sqrtEps = std::sqrt(kEps);
  const double thresh = p.threshold();
  Vector yp = y;
  Vector fp(p.n);
  J.resize(p.n, p.n);
  for (Eigen::Index j = 0; j < p.n; ++j) {
    const double yj = y(j);
    double dj = sqrtEps * std::max(std::abs(yj), thresh);
    yp(j) = yj + dj;
    dj = yp(j) - yj;  // the increment actually represented
    p.eval(x, yp, fp);
    J.col(j) = (fp - f0) / dj;
    yp(j) = yj;
  }
}

// Adds a dense block at (row0, col0) to the triplets.
void addBlock(std::vector<Triplet>& t, Eigen::Index row0, Eigen::Index col0, const Matrix& B) {
  for (Eigen::Index c = 0; c < B.cols(); ++c) {
    for (Eigen::Index r = 0; r < B.rows(); ++r) {
      t.emplace_back(static_cast<int>(row0 + r), static_cast<int>(col0 + c), B(r, c));
    }
  }
}

// Returns the largest weighted entry of the correction d of the stacked states Y.
double weightedNorm(const Problem& p, const Matrix& Y, const Vector& d) {
  const double thresh = p.threshold();
  double m = 0;
  for (Eigen::Index k = 0; k < d.size(); ++k) {
    m = std::max(m, std::abs(d(k)) / std::max(std::abs(Y.data()[k]), thresh));
  }
  return std::isnan(m) ? std::numeric_limits<double>::infinity() : m;
}

}  // namespace

void Problem::eval(double x, const Vector& y, Vector& dydt) const {
  dydt.resize(n);
  f(x, y, dydt);
  ++stats.nfev;
  if (dydt.size() != n) {
    throw SolverError("The right-hand side returned " + std::to_string(dydt.size()) +
                      " derivatives for a state of " + std::to_string(n) + " values.");
  }
}

void Problem::evalBc(const Vector& ya, const Vector& yb, Vector& res) const {
  res.resize(n);
  bc(ya, yb, res);
  ++stats.nbc;
  if (res.size() != n) {
    throw SolverError("The boundary conditions returned " + std::to_string(res.size()) +
                      " residuals for a state of " + std::to_string(n) + " values.");
  }
}

void evaluate(const Problem& p, const Vector& x, const Matrix& Y, Collocation& c) {
  const Eigen::Index n = p.n, N = x.size();
  c.F.resize(n, N);
  c.Ymid.resize(n, N - 1);
  c.Fmid.resize(n, N - 1);
  c.Phi.resize(n * N);
  Vector fi(n), ym(n);
  for (Eigen::Index i = 0; i < N; ++i) {
    p.eval(x(i), Y.col(i), fi);
    c.F.col(i) = fi;
  }
  Vector r(n);
  p.evalBc(Y.col(0), Y.col(N - 1), r);
  c.Phi.head(n) = r;
  for (Eigen::Index i = 0; i + 1 < N; ++i) {
    const double h = x(i + 1) - x(i);
    ym = 0.5 * (Y.col(i) + Y.col(i + 1)) - (h / 8) * (c.F.col(i + 1) - c.F.col(i));
    p.eval(x(i) + h / 2, ym, fi);
    c.Ymid.col(i) = ym;
    c.Fmid.col(i) = fi;
    c.Phi.segment(n * (i + 1), n) =
        Y.col(i + 1) - Y.col(i) - (h / 6) * (c.F.col(i) + 4 * fi + c.F.col(i + 1));
  }
}

// Rows 0..n-1: the boundary residual, d/dya at the first point, d/dyb at the last.
// Block row i + 1 (interval i), with J_i, J_mid the Jacobians of f at the point and midpoint:
//   d/dy_i     = -I - h/6 J_i     - 2h/3 J_mid (I/2 + h/8 J_i)
//   d/dy_{i+1} =  I - h/6 J_{i+1} - 2h/3 J_mid (I/2 - h/8 J_{i+1})
SpMat jacobian(const Problem& p, const Vector& x, const Matrix& Y, const Collocation& c) {
  const Eigen::Index n = p.n, N = x.size();
  std::vector<Triplet> t;
  t.reserve(static_cast<std::size_t>(2 * n * n * N));

  Matrix dya(n, n), dyb(n, n);
  if (p.bcjac) {
    dya.setZero();
    dyb.setZero();
    p.bcjac(Y.col(0), Y.col(N - 1), dya, dyb);
    if (dya.rows() != n || dya.cols() != n || dyb.rows() != n || dyb.cols() != n) {
      throw SolverError("The boundary Jacobian returned matrices of " + std::to_string(dya.rows()) +
                        " x " + std::to_string(dya.cols()) + " and " + std::to_string(dyb.rows()) +
                        " x " + std::to_string(dyb.cols()) + " for a state of " +
                        std::to_string(n) + " values.");
    }
  } else {
    // Finite differences of bc, one side at a time.
    const double sqrtEps = std::sqrt(kEps);
    Vector ya = Y.col(0), yb = Y.col(N - 1), r(n);
    const Vector r0 = c.Phi.head(n);
    for (int side = 0; side < 2; ++side) {
      Vector& v = side == 0 ? ya : yb;
      Matrix& D = side == 0 ? dya : dyb;
      for (Eigen::Index j = 0; j < n; ++j) {
        const double vj = v(j);
        double dj = sqrtEps * std::max(std::abs(vj), p.threshold());
        v(j) = vj + dj;
        dj = v(j) - vj;
        p.evalBc(ya, yb, r);
        D.col(j) = (r - r0) / dj;
        v(j) = vj;
      }
    }
  }
  addBlock(t, 0, 0, dya);
  addBlock(t, 0, n * (N - 1), dyb);

  std::vector<Matrix> J(static_cast<std::size_t>(N));
  for (Eigen::Index i = 0; i < N; ++i) {
    fdJacobian(p, x(i), Y.col(i), c.F.col(i), J[static_cast<std::size_t>(i)]);
  }
  const Matrix I = Matrix::Identity(n, n);
  Matrix Jm, A, B;
  for (Eigen::Index i = 0; i + 1 < N; ++i) {
    const double h = x(i + 1) - x(i);
    fdJacobian(p, x(i) + h / 2, c.Ymid.col(i), c.Fmid.col(i), Jm);
    const Matrix& Ji = J[static_cast<std::size_t>(i)];
    const Matrix& Jn = J[static_cast<std::size_t>(i + 1)];
    A = -I - (h / 6) * Ji - (2 * h / 3) * Jm * (0.5 * I + (h / 8) * Ji);
    B = I - (h / 6) * Jn - (2 * h / 3) * Jm * (0.5 * I - (h / 8) * Jn);
    addBlock(t, n * (i + 1), n * i, A);
    addBlock(t, n * (i + 1), n * (i + 1), B);
  }
  SpMat M(n * N, n * N);
  M.setFromTriplets(t.begin(), t.end());
  ++p.stats.jacobians;
  return M;
}

// Steps of one Newton iteration: assemble and factorise the Jacobian at Y; take the full
// correction d; damp it until the simplified correction at the trial point (same factors) is
// smaller than (1 - lambda/2) |d|, the affine-invariant monotonicity test; accept the trial.
// Converged when the simplified correction after a full step is below tol: it is applied too.
NewtonOutcome newton(const Problem& p, const Vector& x, Matrix& Y, Collocation& c, double tol,
                     int maxIterations) {
  NewtonOutcome out;
  const Eigen::Index n = p.n, N = x.size();
  if (!c.Phi.allFinite()) {
    out.message = "the collocation residual at the initial guess is not a finite number";
    return out;
  }
  Eigen::SparseLU<SpMat, Eigen::COLAMDOrdering<int>> lu;
  bool analysed = false;
  Collocation trial;
  Matrix Yt(n, N);
  for (int it = 0; it < maxIterations; ++it) {
    SpMat M = jacobian(p, x, Y, c);
    if (!analysed) {
      lu.analyzePattern(M);
      analysed = true;
    }
    lu.factorize(M);
    if (lu.info() != Eigen::Success) {
      throw SolverError("The collocation system on a mesh of " + std::to_string(N) +
                        " points is singular (" + lu.lastErrorMessage() + ").");
    }
    ++out.iterations;
    ++p.stats.newtonIterations;
    const Vector d = lu.solve(-c.Phi);
    const double dNorm = weightedNorm(p, Y, d);
    if (!std::isfinite(dNorm)) {
      throw SolverError("The collocation system on a mesh of " + std::to_string(N) +
                        " points is singular: the Newton correction is not finite.");
    }
    if (dNorm <= tol) {
      Y += Eigen::Map<const Matrix>(d.data(), n, N);
      evaluate(p, x, Y, c);
      out.converged = true;
      return out;
    }
    double lambda = 1;
    for (;;) {
      Yt = Y + lambda * Eigen::Map<const Matrix>(d.data(), n, N);
      evaluate(p, x, Yt, trial);
      if (trial.Phi.allFinite()) {
        const Vector dbar = lu.solve(-trial.Phi);
        const double dbarNorm = weightedNorm(p, Yt, dbar);
        if (dbarNorm <= (1 - lambda / 2) * dNorm) {
          Y = Yt;
          std::swap(c, trial);
          if (lambda == 1 && dbarNorm <= tol) {
            Y += Eigen::Map<const Matrix>(dbar.data(), n, N);
            evaluate(p, x, Y, c);
            out.converged = true;
            return out;
          }
          break;
        }
      }
      lambda /= 2;
      if (lambda < kMinDamping) {
        out.message = "the Newton iteration does not reduce the correction (weighted size " +
                      num(dNorm) + ") even with damping " + num(2 * lambda);
        return out;
      }
    }
  }
  out.message =
      "the Newton iteration did not converge in " + std::to_string(maxIterations) + " iterations";
  return out;
}

Vector intervalResiduals(const Problem& p, const Vector& x, const Matrix& Y, const Collocation& c) {
  const Eigen::Index n = p.n, N = x.size();
  const double thresh = p.threshold();
  Vector res(N - 1);
  Vector s(n), ds(n), fs(n);
  const double taus[2] = {0.5 - kLobattoOffset, 0.5 + kLobattoOffset};
  for (Eigen::Index i = 0; i + 1 < N; ++i) {
    const double h = x(i + 1) - x(i);
    Vector sumSq = Vector::Zero(n);
    for (double tau : taus) {
      // Cubic Hermite basis and its derivative (with respect to x) at tau.
      const double t2 = tau * tau, t3 = t2 * tau;
      const double h00 = 2 * t3 - 3 * t2 + 1, h10 = t3 - 2 * t2 + tau, h01 = -2 * t3 + 3 * t2,
                   h11 = t3 - t2;
      const double d00 = (6 * t2 - 6 * tau) / h, d10 = 3 * t2 - 4 * tau + 1,
                   d01 = (-6 * t2 + 6 * tau) / h, d11 = 3 * t2 - 2 * tau;
      s = h00 * Y.col(i) + (h * h10) * c.F.col(i) + h01 * Y.col(i + 1) + (h * h11) * c.F.col(i + 1);
      ds = d00 * Y.col(i) + d10 * c.F.col(i) + d01 * Y.col(i + 1) + d11 * c.F.col(i + 1);
      p.eval(x(i) + tau * h, s, fs);
      sumSq += (ds - fs).array().square().matrix();
    }
    double worst = 0;
    for (Eigen::Index j = 0; j < n; ++j) {
      const double scale =
          std::max({std::abs(Y(j, i)), std::abs(Y(j, i + 1)), std::abs(c.Ymid(j, i)), thresh});
      worst = std::max(worst, h * std::sqrt(kLobattoWeight * sumSq(j)) / scale);
    }
    res(i) = std::isnan(worst) ? std::numeric_limits<double>::infinity() : worst;
  }
  return res;
}

Matrix interpolate(const Vector& x, const Matrix& Y, const Matrix& F, const Vector& xNew) {
  const Eigen::Index N = x.size();
  Matrix out(Y.rows(), xNew.size());
  Eigen::Index i = 0;
  for (Eigen::Index k = 0; k < xNew.size(); ++k) {
    const double xk = xNew(k);
    while (i + 2 < N && xk > x(i + 1)) ++i;
    while (i > 0 && xk < x(i)) --i;
    const double h = x(i + 1) - x(i);
    const double tau = std::clamp((xk - x(i)) / h, 0.0, 1.0);
    const double t2 = tau * tau, t3 = t2 * tau;
    out.col(k) = (2 * t3 - 3 * t2 + 1) * Y.col(i) + (h * (t3 - 2 * t2 + tau)) * F.col(i) +
                 (-2 * t3 + 3 * t2) * Y.col(i + 1) + (h * (t3 - t2)) * F.col(i + 1);
  }
  return out;
}

Vector nextMesh(const Vector& x, const Vector& residuals, double relTol) {
  const Eigen::Index intervals = residuals.size();
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(3 * x.size()));
  Eigen::Index i = 0;
  while (i < intervals) {
    const double h = x(i + 1) - x(i);
    out.push_back(x(i));
    const double r = residuals(i);
    if (r > relTol) {
      if (r > kSplitThree * relTol) {
        out.push_back(x(i) + h / 3);
        out.push_back(x(i) + 2 * h / 3);
      } else {
        out.push_back(x(i) + h / 2);
      }
      ++i;
    } else if (i + 1 < intervals && r < relTol / kMergeBelow &&
               residuals(i + 1) < relTol / kMergeBelow) {
      i += 2;  // x(i + 1) is dropped
    } else {
      ++i;
    }
  }
  out.push_back(x(intervals));
  // A split below the resolution of the numbers would repeat a point; drop such points.
  std::vector<double> clean;
  clean.reserve(out.size());
  for (double v : out) {
    if (clean.empty() || v > clean.back()) clean.push_back(v);
  }
  return Eigen::Map<const Vector>(clean.data(), static_cast<Eigen::Index>(clean.size()));
}

BvpMesh solveOnMesh(const BvpRhs& f, const BcFun& bc, const BvpMesh& guess, double tol,
                    BvpStats* stats) {
  BvpStats local;
  BvpStats& st = stats ? *stats : local;
  const BcJacFun none;
  const Problem p{f, bc, none, guess.y.rows(), 1e-3, 1e-6, st};
  BvpMesh out = guess;
  Collocation c;
  evaluate(p, out.x, out.y, c);
  st.meshSizes.push_back(out.x.size());
  const NewtonOutcome r = newton(p, out.x, out.y, c, tol, 50);
  if (!r.converged) {
    throw SolverError("The collocation equations on a mesh of " + std::to_string(out.x.size()) +
                      " points could not be solved: " + r.message + ".");
  }
  return out;
}

}  // namespace solvers::bvp
