// The collocation residual, Jacobian, Newton solve, residual control and mesh changes of bvp4c.
#include "solvers/bvp_collocation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "context/message.h"
#include "solvers/solver_error.h"

namespace solvers::bvp {

namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();
// Newton: the smallest damping factor tried before the iteration is given up.
constexpr double kMinDamping = 1.0 / 1024;
// Newton: the Jacobian is kept while each full correction is at most this fraction of the one
// before (a simplified step costs one evaluation of the collocation residual, a Jacobian about
// n + np of them and a factorisation); a slower contraction, a damped step or a correction
// that does not shrink forms it anew.
constexpr double kKeepJacobian = 0.5;
// Newton: a correction this small (relative to the unknowns) is at their rounding level and
// ends the iteration even when it no longer shrinks.
constexpr double kRoundoffLevel = 1000 * kEps;
// Newton: a correction within this factor of the measured effect of the residual's rounding
// errors is noise (one measurement: the noise at other points spreads about it by up to several
// times).
constexpr double kNoiseMargin = 10;
// Newton: corrections allowed per Jacobian formed, before the iteration is given up.
constexpr int kCorrectionsPerJacobian = 4;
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

using ConstCol = Eigen::Ref<const Vector>;

// Writes the Jacobian of f with respect to y at (x, y), f0 = f(x, y), into J, and, when there
// are unknown parameters, that with respect to p into Jp: the problem's own derivatives when
// it has them, else finite differences. Leaves w.yp = y.
void fdJacobian(const Problem& p, double x, const ConstCol& y, const Vector& P, const ConstCol& f0,
                Matrix& J, Matrix& Jp, Workspace& w) {
  if (p.fJacobian) {
    w.yp = y;
    (*p.fJacobian)(x, w.yp, P, J, Jp);
    if (J.rows() != p.n || J.cols() != p.n || Jp.rows() != p.n || Jp.cols() != p.np) {
      throw SolverError("The Jacobian of f returned " + std::to_string(J.rows()) + " by " +
                        std::to_string(J.cols()) + " and " + std::to_string(Jp.rows()) + " by " +
                        std::to_string(Jp.cols()) + " matrices for " + std::to_string(p.n) +
                        " states and " + std::to_string(p.np) + " parameters.");
    }
    return;
  }
  const double sqrtEps = std::sqrt(kEps);
  const double thresh = p.threshold();
  w.yp = y;
  for (Eigen::Index j = 0; j < p.n; ++j) {
    const double yj = w.yp(j);
    const double dj = sqrtEps * std::max(std::abs(yj), thresh);
    w.yp(j) = yj + dj;
    const double step = w.yp(j) - yj;  // the increment actually represented
    p.eval(x, w.yp, P, w.fp);
    J.col(j) = (w.fp - f0) / step;
    w.yp(j) = yj;
  }
  if (p.np == 0) return;
  w.pp = P;
  for (Eigen::Index q = 0; q < p.np; ++q) {
    const double pq = w.pp(q);
    const double dq = sqrtEps * std::max(std::abs(pq), thresh);
    w.pp(q) = pq + dq;
    const double step = w.pp(q) - pq;
    p.eval(x, w.yp, w.pp, w.fp);
    Jp.col(q) = (w.fp - f0) / step;
    w.pp(q) = pq;
  }
}

// Writes A B into C (n by n each), skipping the zero entries of B: the Jacobians of a model's
// right-hand side are mostly zero (each rate reads a few states), so this is far less work than
// the dense product.
void sparseProduct(const Matrix& A, const Matrix& B, Matrix& C) {
  const Eigen::Index n = A.rows();
  C.setZero(n, B.cols());
  for (Eigen::Index k = 0; k < B.cols(); ++k) {
    double* c = C.data() + k * n;
    for (Eigen::Index j = 0; j < B.rows(); ++j) {
      const double b = B(j, k);
      if (b == 0) continue;
      const double* a = A.data() + j * n;
      for (Eigen::Index i = 0; i < n; ++i) c[i] += a[i] * b;
    }
  }
}

// Rows of the column block of mesh point j: the boundary rows and the rows of interval 0 for
// the first point, the boundary rows and those of the last interval for the last point, the
// rows of intervals j - 1 and j in between.
Eigen::Index pointRows(const Problem& p, Eigen::Index j, Eigen::Index N) {
  return j == 0 || j == N - 1 ? p.boundaryRows() + p.n : 2 * p.n;
}

// Fixes the sparsity pattern of the Jacobian for a mesh of N points (entries in increasing
// row order within each column, the parameter columns full) and analyses it once. The
// compressed arrays are written directly: reserving and inserting in a matrix that held the
// pattern of another mesh moves the entries behind every insertion (seconds for a mesh of 500).
void setUpPattern(const Problem& p, Eigen::Index N, Workspace& w) {
  const Eigen::Index n = p.n, nb = p.boundaryRows();
  const Eigen::Index rows = nb + n * (N - 1), cols = n * N + p.np;
  Eigen::Index nnz = p.np * rows;
  for (Eigen::Index j = 0; j < N; ++j) nnz += n * pointRows(p, j, N);
  w.M.resize(rows, cols);
  w.M.makeCompressed();
  w.M.resizeNonZeros(nnz);
  int* outer = w.M.outerIndexPtr();
  int* inner = w.M.innerIndexPtr();
  Eigen::Index k = 0;
  const auto addRows = [&](Eigen::Index first, Eigen::Index count) {
    for (Eigen::Index r = first; r < first + count; ++r) inner[k++] = static_cast<int>(r);
  };
  for (Eigen::Index j = 0; j < N; ++j) {
    for (Eigen::Index c = 0; c < n; ++c) {
      outer[n * j + c] = static_cast<int>(k);
      if (j == 0) {
        addRows(0, nb + n);
      } else if (j == N - 1) {
        addRows(0, nb);
        addRows(nb + n * (N - 2), n);
      } else {
        addRows(nb + n * (j - 1), 2 * n);
      }
    }
  }
  for (Eigen::Index q = 0; q < p.np; ++q) {
    outer[n * N + q] = static_cast<int>(k);
    addRows(0, rows);
  }
  outer[cols] = static_cast<int>(k);
  std::fill(w.M.valuePtr(), w.M.valuePtr() + nnz, 0.0);
  w.meshPoints = N;
}

// The values of the column block of mesh point j, as a dense (rows x n) matrix.
Eigen::Map<Matrix> pointBlock(const Problem& p, Workspace& w, Eigen::Index j, Eigen::Index N) {
  return {w.M.valuePtr() + w.M.outerIndexPtr()[p.n * j], pointRows(p, j, N), p.n};
}

// Writes the derivatives of the boundary residual into w.dya, w.dyb and w.dp: the analytic
// Jacobian when given, else finite differences of bc, one argument at a time.
void boundaryJacobian(const Problem& p, const Matrix& Y, const Vector& P, const Collocation& c,
                      Workspace& w) {
  const Eigen::Index n = p.n, nb = p.boundaryRows(), N = Y.cols();
  w.ya = Y.col(0);
  w.yb = Y.col(N - 1);
  w.dya.setZero(nb, n);
  w.dyb.setZero(nb, n);
  w.dp.setZero(nb, p.np);
  if (p.bcjac) {
    p.bcjac(w.ya, w.yb, P, w.dya, w.dyb, w.dp);
    if (w.dya.rows() != nb || w.dya.cols() != n || w.dyb.rows() != nb || w.dyb.cols() != n ||
        w.dp.rows() != nb || w.dp.cols() != p.np) {
      throw SolverError("The boundary Jacobian returned matrices of " +
                        std::to_string(w.dya.rows()) + " x " + std::to_string(w.dya.cols()) +
                        " and " + std::to_string(w.dyb.rows()) + " x " +
                        std::to_string(w.dyb.cols()) + " for " + std::to_string(nb) +
                        " conditions on a state of " + std::to_string(n) + " values.");
    }
    return;
  }
  const double sqrtEps = std::sqrt(kEps);
  w.r0 = c.Phi.head(nb);
  w.pp = P;
  const auto column = [&](double& v, Matrix& D, Eigen::Index j) {
    const double vj = v;
    const double dj = sqrtEps * std::max(std::abs(vj), p.threshold());
    v = vj + dj;
    const double step = v - vj;
    p.evalBc(w.ya, w.yb, w.pp, w.r);
    D.col(j) = (w.r - w.r0) / step;
    v = vj;
  };
  for (Eigen::Index j = 0; j < n; ++j) column(w.ya(j), w.dya, j);
  for (Eigen::Index j = 0; j < n; ++j) column(w.yb(j), w.dyb, j);
  for (Eigen::Index q = 0; q < p.np; ++q) column(w.pp(q), w.dp, q);
}

// Returns the largest weighted entry of the correction d of the stacked unknowns (Y, P).
double weightedNorm(const Problem& p, const Matrix& Y, const Vector& P, const Vector& d) {
  const double thresh = p.threshold();
  const Eigen::Index nN = Y.size();
  double m = 0;
  for (Eigen::Index k = 0; k < nN; ++k) {
    m = std::max(m, std::abs(d(k)) / std::max(std::abs(Y.data()[k]), thresh));
  }
  for (Eigen::Index q = 0; q < P.size(); ++q) {
    m = std::max(m, std::abs(d(nN + q)) / std::max(std::abs(P(q)), thresh));
  }
  return std::isnan(m) ? std::numeric_limits<double>::infinity() : m;
}

// Returns the weighted size of the correction that the rounding errors of the residual produce
// through the factors of the latest Jacobian: the level below which Newton's corrections are
// noise. It is measured: the unknowns are moved by about 1e-8 of their size (signs varying from
// entry to entry), and the change of the residual, solved with the factors, should give that
// move back; what it gives beyond it is the noise of the two residuals (the terms of second
// order and the Jacobian's own error are some 1e-16 of the unknowns). A stiff system, whose
// rates are small differences of large terms, makes this noise far larger than the rounding
// level of the unknowns themselves.
double roundingFloor(const Problem& p, const Vector& x, const Matrix& Y, const Vector& P,
                     const Collocation& c, Workspace& w) {
  const double thresh = p.threshold(), rel = std::sqrt(kEps);
  Matrix move(Y.rows(), Y.cols());
  for (Eigen::Index k = 0; k < Y.size(); ++k) {
    const bool down = (static_cast<std::uint64_t>(k) * 0x9E3779B97F4A7C15ULL) >> 63;
    const double yk = Y.data()[k];
    move.data()[k] = ((yk + (down ? -rel : rel) * std::max(std::abs(yk), thresh)) - yk);
  }
  Collocation moved;
  evaluate(p, x, Y + move, P, moved, w);
  Vector d;
  solveJacobian(p, x.size(), w, moved.Phi - c.Phi, d);
  d.head(Y.size()) -= Eigen::Map<const Vector>(move.data(), Y.size());
  return weightedNorm(p, Y, P, d);
}

// Factorises the collocation Jacobian w.M of a mesh of N points by eliminating the states of
// one mesh point after the other. The rows holding y_i are the n + np rows carried from the
// step before (at the start the boundary rows, on y_0, y_{N-1} and p) and the n rows of
// interval i (on y_i, y_{i+1} and p). Gaussian elimination with partial pivoting over these
// rows (the only ones with entries on y_i, so the pivots are those of the whole matrix in
// this column order) turns them into n pivot rows (U on y_i, coefficients on y_{i+1}, y_{N-1},
// p) and n + np rows free of y_i, carried on. The rows left at the end hold y_{N-1} and p only:
// a square system, factorised with partial pivoting. Whatever the coupling of the boundary
// conditions (periodic ones included), the work and storage grow linearly with the mesh.
// Throws SolverError when a pivot is at the rounding level of the matrix.
void factorise(const Problem& p, Eigen::Index N, Workspace& w) {
  const Eigen::Index n = p.n, np = p.np, nb = p.boundaryRows(), m = nb + n;
  const Eigen::Index cw = 2 * n + np;  // pivot-row columns: next point, last point, parameters
  const Eigen::Map<const Vector> values(w.M.valuePtr(), w.M.nonZeros());
  const double scale = values.size() > 0 ? values.cwiseAbs().maxCoeff() : 0.0;
  const double tiny = kEps * static_cast<double>(m * N) * scale;
  const auto singular = [&](const std::string& where) {
    return SolverError("The collocation system on a mesh of " + std::to_string(N) +
                       " points is singular (" + where + ").");
  };
  if (!std::isfinite(scale)) throw singular("its Jacobian has entries that are not finite");
  w.K.resize(m, n + cw);
  w.Knext.resize(m, n + cw);
  w.lus.resize(m, n * (N - 1));
  w.rowSwaps.resize(n, N - 1);
  w.pivots.resize(n, cw * (N - 1));
  const Eigen::Map<const Matrix> params(w.M.valuePtr() + w.M.outerIndexPtr()[n * N],
                                        nb + n * (N - 1), np);
  // Columns of K: y_i, y_{i+1}, y_{N-1}, p.
  w.K.topRows(nb).leftCols(n) = pointBlock(p, w, 0, N).topRows(nb);
  w.K.topRows(nb).middleCols(n, n).setZero();
  w.K.topRows(nb).middleCols(2 * n, n) = pointBlock(p, w, N - 1, N).topRows(nb);
  w.K.topRows(nb).rightCols(np) = params.topRows(nb);
  for (Eigen::Index i = 0; i + 1 < N; ++i) {
    auto rows = w.K.bottomRows(n);
    rows.leftCols(n) = pointBlock(p, w, i, N).bottomRows(n);
    rows.middleCols(n, n) = i + 1 == N - 1 ? pointBlock(p, w, N - 1, N).bottomRows(n)
                                           : pointBlock(p, w, i + 1, N).topRows(n);
    rows.middleCols(2 * n, n).setZero();
    rows.rightCols(np) = params.middleRows(nb + n * i, n);
    // Column by column of y_i: the pivot row swapped in, the multipliers below it, every later
    // column updated with them (plain loops over contiguous columns: at these sizes the
    // blocked products cost more in packing than in arithmetic).
    const Eigen::Index cols = n + cw;
    double* K = w.K.data();
    for (Eigen::Index k = 0; k < n; ++k) {
      double* ck = K + k * m;
      Eigen::Index r = k;
      for (Eigen::Index q = k + 1; q < m; ++q) {
        if (std::abs(ck[q]) > std::abs(ck[r])) r = q;
      }
      if (!(std::abs(ck[r]) > tiny)) {
        throw singular("no pivot for state " + std::to_string(k + 1) + " at mesh point " +
                       std::to_string(i + 1));
      }
      w.rowSwaps(k, i) = static_cast<int>(r);
      if (r != k) {
        for (Eigen::Index c = 0; c < cols; ++c) std::swap(K[c * m + k], K[c * m + r]);
      }
      const double pivot = ck[k];
      for (Eigen::Index q = k + 1; q < m; ++q) ck[q] /= pivot;
      for (Eigen::Index c = k + 1; c < cols; ++c) {
        double* cc = K + c * m;
        const double a = cc[k];
        if (a == 0) continue;
        for (Eigen::Index q = k + 1; q < m; ++q) cc[q] -= ck[q] * a;
      }
    }
    const auto rest = w.K.rightCols(cw);
    w.lus.middleCols(n * i, n) = w.K.leftCols(n);
    w.pivots.middleCols(cw * i, cw) = rest.topRows(n);
    auto carried = w.K.bottomRows(nb);
    w.Knext.topRows(nb).leftCols(n) = carried.middleCols(n, n);
    w.Knext.topRows(nb).middleCols(n, n).setZero();
    w.Knext.topRows(nb).rightCols(n + np) = carried.rightCols(n + np);
    std::swap(w.K, w.Knext);
  }
  // The last interval's next point is the last point itself.
  w.T.resize(nb, nb);
  w.T.leftCols(n) = w.K.topRows(nb).leftCols(n) + w.K.topRows(nb).middleCols(2 * n, n);
  w.T.rightCols(np) = w.K.topRows(nb).rightCols(np);
  w.last.compute(w.T);
  if (!(w.last.matrixLU().diagonal().cwiseAbs().minCoeff() > tiny)) {
    throw singular("no pivot left for the last mesh point and the parameters");
  }
}

// Solves M d = -rhs with the factors in w into d.
void solveCorrection(const Problem& p, Eigen::Index N, Workspace& w, const Vector& rhs, Vector& d) {
  solveJacobian(p, N, w, rhs, d);
  d = -d;
}

}  // namespace

void Problem::eval(double x, const Vector& y, const Vector& p, Vector& dydt) const {
  dydt.resize(n);
  f(x, y, p, dydt);
  ++stats.nfev;
  if (dydt.size() != n) {
    throw SolverError("The right-hand side returned " + std::to_string(dydt.size()) +
                      " derivatives for a state of " + std::to_string(n) + " values.");
  }
}

void Problem::evalBc(const Vector& ya, const Vector& yb, const Vector& p, Vector& res) const {
  res.resize(boundaryRows());
  bc(ya, yb, p, res);
  ++stats.nbc;
  if (res.size() != boundaryRows()) {
    throw SolverError("The boundary conditions returned " + std::to_string(res.size()) +
                      " residuals where " + std::to_string(boundaryRows()) + " are needed (" +
                      std::to_string(n) + " states and " + std::to_string(np) +
                      " unknown parameters).");
  }
}

bool Problem::isBreakpoint(double x) const {
  return std::binary_search(breakpoints.begin(), breakpoints.end(), x);
}

void evaluate(const Problem& p, const Vector& x, const Matrix& Y, const Vector& P, Collocation& c,
              Workspace& w) {
  const Eigen::Index n = p.n, N = x.size(), nb = p.boundaryRows();
  c.F.resize(n, N);
  c.Fend.resize(n, N);
  c.Ymid.resize(n, N - 1);
  c.Fmid.resize(n, N - 1);
  c.Phi.resize(nb + n * (N - 1));
  w.y.resize(n);
  w.fy.resize(n);
  w.ym.resize(n);
  for (Eigen::Index i = 0; i < N; ++i) {
    w.y = Y.col(i);
    p.eval(x(i), w.y, P, w.fy);
    c.F.col(i) = w.fy;
    if (i > 0 && p.isBreakpoint(x(i))) {
      // The interval ending here sees the left limit of f.
      p.eval(std::nextafter(x(i), x(i - 1)), w.y, P, w.fy);
    }
    c.Fend.col(i) = w.fy;
  }
  w.ya = Y.col(0);
  w.yb = Y.col(N - 1);
  p.evalBc(w.ya, w.yb, P, w.r);
  c.Phi.head(nb) = w.r;
  for (Eigen::Index i = 0; i + 1 < N; ++i) {
    const double h = x(i + 1) - x(i);
    w.ym = 0.5 * (Y.col(i) + Y.col(i + 1)) - (h / 8) * (c.Fend.col(i + 1) - c.F.col(i));
    p.eval(x(i) + h / 2, w.ym, P, w.fy);
    c.Ymid.col(i) = w.ym;
    c.Fmid.col(i) = w.fy;
    c.Phi.segment(nb + n * i, n) =
        Y.col(i + 1) - Y.col(i) - (h / 6) * (c.F.col(i) + 4 * w.fy + c.Fend.col(i + 1));
  }
}

// Block row of interval i (after the boundary rows), with Ja, Jb, Jm the Jacobians of f at its
// start, its end (left limit) and its midpoint, and Pa, Pb, Pm those with respect to p:
//   d/dy_i     = -I - h/6 Ja - 2h/3 Jm (I/2 + h/8 Ja)
//   d/dy_{i+1} =  I - h/6 Jb - 2h/3 Jm (I/2 - h/8 Jb)
//   d/dp       = -h/6 (Pa + Pb) - 2h/3 Pm + h^2/12 Jm (Pb - Pa)
// The boundary rows hold d bc / d(ya, yb, p).
void jacobian(const Problem& p, const Vector& x, const Matrix& Y, const Vector& P,
              const Collocation& c, Workspace& w) {
  const Eigen::Index n = p.n, np = p.np, N = x.size(), nb = p.boundaryRows();
  if (w.meshPoints != N) setUpPattern(p, N, w);
  for (Matrix* m : {&w.Ja, &w.Jb, &w.Jm, &w.A, &w.B, &w.T}) m->resize(n, n);
  for (Matrix* m : {&w.Pa, &w.Pb, &w.Pm}) m->resize(n, np);

  boundaryJacobian(p, Y, P, c, w);
  pointBlock(p, w, 0, N).topRows(nb) = w.dya;
  pointBlock(p, w, N - 1, N).topRows(nb) = w.dyb;
  Eigen::Map<Matrix> paramBlock(w.M.valuePtr() + w.M.outerIndexPtr()[n * N], nb + n * (N - 1), np);
  paramBlock.topRows(nb) = w.dp;

  fdJacobian(p, x(0), Y.col(0), P, c.F.col(0), w.Ja, w.Pa, w);
  for (Eigen::Index i = 0; i + 1 < N; ++i) {
    const double h = x(i + 1) - x(i);
    const bool jump = p.isBreakpoint(x(i + 1));
    fdJacobian(p, jump ? std::nextafter(x(i + 1), x(i)) : x(i + 1), Y.col(i + 1), P,
               c.Fend.col(i + 1), w.Jb, w.Pb, w);
    fdJacobian(p, x(i) + h / 2, c.Ymid.col(i), P, c.Fmid.col(i), w.Jm, w.Pm, w);

    sparseProduct(w.Jm, w.Ja, w.T);
    w.A = -(h / 6) * w.Ja - (h / 3) * w.Jm - (h * h / 12) * w.T;
    w.A.diagonal().array() -= 1;
    sparseProduct(w.Jm, w.Jb, w.T);
    w.B = -(h / 6) * w.Jb - (h / 3) * w.Jm + (h * h / 12) * w.T;
    w.B.diagonal().array() += 1;
    pointBlock(p, w, i, N).bottomRows(n) = w.A;
    if (i + 1 == N - 1) {
      pointBlock(p, w, i + 1, N).bottomRows(n) = w.B;
    } else {
      pointBlock(p, w, i + 1, N).topRows(n) = w.B;
    }
    if (np > 0) {
      auto rows = paramBlock.middleRows(nb + n * i, n);
      rows = -(h / 6) * (w.Pa + w.Pb) - (2 * h / 3) * w.Pm;
      rows.noalias() += (h * h / 12) * w.Jm * (w.Pb - w.Pa);
    }
    // The next interval starts with the slope at x(i + 1) itself.
    if (jump) {
      fdJacobian(p, x(i + 1), Y.col(i + 1), P, c.F.col(i + 1), w.Ja, w.Pa, w);
    } else {
      std::swap(w.Ja, w.Jb);
      std::swap(w.Pa, w.Pb);
    }
  }
  ++p.stats.jacobians;
  factorise(p, N, w);
}

void solveJacobian(const Problem& p, Eigen::Index N, Workspace& w, const Vector& rhs, Vector& d) {
  const Eigen::Index n = p.n, np = p.np, nb = p.boundaryRows(), m = nb + n;
  const Eigen::Index cw = 2 * n + np;
  d.resize(n * N + np);
  w.v.resize(m);
  w.t.resize(n);
  w.v.head(nb) = rhs.head(nb);
  for (Eigen::Index i = 0; i + 1 < N; ++i) {
    w.v.tail(n) = rhs.segment(nb + n * i, n);
    for (Eigen::Index k = 0; k < n; ++k) std::swap(w.v(k), w.v(w.rowSwaps(k, i)));
    const double* lu = w.lus.data() + m * n * i;
    double* v = w.v.data();
    for (Eigen::Index k = 0; k < n; ++k) {
      const double a = v[k];
      if (a == 0) continue;
      for (Eigen::Index q = k + 1; q < m; ++q) v[q] -= lu[k * m + q] * a;
    }
    d.segment(n * i, n) = w.v.head(n);
    for (Eigen::Index r = 0; r < nb; ++r) w.v(r) = w.v(r + n);  // carried rows move up
  }
  w.z = w.last.solve(w.v.head(nb));
  d.segment(n * (N - 1), n) = w.z.head(n);
  d.tail(np) = w.z.tail(np);
  for (Eigen::Index i = N - 2; i >= 0; --i) {
    const auto c = w.pivots.middleCols(cw * i, cw);
    w.t = d.segment(n * i, n);
    w.t.noalias() -= c.leftCols(n) * d.segment(n * (i + 1), n);
    w.t.noalias() -= c.middleCols(n, n) * d.segment(n * (N - 1), n);
    w.t.noalias() -= c.rightCols(np) * d.tail(np);
    w.lus.block(0, n * i, n, n).triangularView<Eigen::Upper>().solveInPlace(w.t);
    d.segment(n * i, n) = w.t;
  }
}

// Steps of one Newton iteration: with the factors of the latest Jacobian, take the correction
// d; damp it until the simplified correction at the trial point (same factors) is smaller than
// (1 - lambda/2) |d|, the affine-invariant monotonicity test; accept the trial. After a full
// step whose simplified correction shrank by kKeepJacobian or more, that correction is the
// next one (no new Jacobian); otherwise, and whenever an old Jacobian fails the monotonicity
// test, the Jacobian is formed at the present point. Converged when a correction is below tol:
// it is applied too.
NewtonOutcome newton(const Problem& p, const Vector& x, Matrix& Y, Vector& P, Collocation& c,
                     Workspace& w, double tol, int maxJacobians) {
  NewtonOutcome out;
  const Eigen::Index n = p.n, N = x.size();
  if (!c.Phi.allFinite()) {
    out.message = "the collocation residual at the initial guess is not a finite number";
    return out;
  }
  int jacobians = 0;
  bool fresh = false;
  double dNorm = 0;
  double floor = -1;  // the rounding floor of the latest Jacobian's corrections, once asked for
  const auto refresh = [&]() {
    if (jacobians == maxJacobians) return false;
    jacobian(p, x, Y, P, c, w);
    ++jacobians;
    fresh = true;
    floor = -1;
    solveCorrection(p, N, w, c.Phi, w.d);
    dNorm = weightedNorm(p, Y, P, w.d);
    if (!std::isfinite(dNorm)) {
      throw SolverError("The collocation system on a mesh of " + std::to_string(N) +
                        " points is singular: the Newton correction is not finite.");
    }
    return true;
  };
  const auto apply = [&](Matrix& Yv, Vector& Pv, const Vector& d, double lambda) {
    Yv += lambda * Eigen::Map<const Matrix>(d.data(), n, N);
    Pv += lambda * d.tail(p.np);
  };
  const auto tooMany = [&]() {
    out.message =
        "the Newton iteration did not converge with " + std::to_string(maxJacobians) + " Jacobians";
    return out;
  };
  refresh();
  const int maxCorrections = kCorrectionsPerJacobian * maxJacobians;
  while (out.iterations < maxCorrections) {
    ++out.iterations;
    ++p.stats.newtonIterations;
    if (dNorm <= tol) {
      apply(Y, P, w.d, 1);
      evaluate(p, x, Y, P, c, w);
      out.converged = true;
      return out;
    }
    double lambda = 1;
    for (;;) {
      w.Yt = Y;
      w.Pt = P;
      apply(w.Yt, w.Pt, w.d, lambda);
      evaluate(p, x, w.Yt, w.Pt, w.trial, w);
      if (w.trial.Phi.allFinite()) {
        solveCorrection(p, N, w, w.trial.Phi, w.dbar);
        const double dbarNorm = weightedNorm(p, w.Yt, w.Pt, w.dbar);
        if (dbarNorm <= (1 - lambda / 2) * dNorm) {
          std::swap(Y, w.Yt);
          std::swap(P, w.Pt);
          std::swap(c, w.trial);
          if (lambda == 1 && dbarNorm <= tol) {
            apply(Y, P, w.dbar, 1);
            evaluate(p, x, Y, P, c, w);
            out.converged = true;
            return out;
          }
          if (lambda == 1 && dbarNorm <= kKeepJacobian * dNorm) {
            std::swap(w.d, w.dbar);
            dNorm = dbarNorm;
            fresh = false;
          } else if (!refresh()) {
            return tooMany();
          }
          break;
        }
      }
      if (!fresh) {
        // The old Jacobian no longer gives a decrease: form it at the present point.
        if (!refresh()) return tooMany();
        break;
      }
      if (lambda == 1 && floor < 0 && dNorm > kRoundoffLevel) {
        floor = kNoiseMargin * roundingFloor(p, x, Y, P, c, w);
      }
      if (lambda == 1 && dNorm <= std::max(kRoundoffLevel, floor)) {
        // A correction at the rounding level of the unknowns, or at the level that the rounding
        // of the residual produces through the Jacobian, cannot be reduced further.
        apply(Y, P, w.d, 1);
        evaluate(p, x, Y, P, c, w);
        out.converged = true;
        return out;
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
      "the Newton iteration did not converge in " + std::to_string(maxCorrections) + " corrections";
  return out;
}

Vector intervalResiduals(const Problem& p, const Vector& x, const Matrix& Y, const Vector& P,
                         const Collocation& c, Workspace& w) {
  const Eigen::Index n = p.n, N = x.size();
  const double thresh = p.threshold();
  const Eigen::Index controlled = p.controlled > 0 ? std::min(p.controlled, n) : n;
  Vector res(N - 1);
  w.ym.resize(n);
  w.yp.resize(n);
  w.fy.resize(n);
  w.sumSq.resize(n);
  const double taus[2] = {0.5 - kLobattoOffset, 0.5 + kLobattoOffset};
  for (Eigen::Index i = 0; i + 1 < N; ++i) {
    const double h = x(i + 1) - x(i);
    w.sumSq.setZero();
    for (double tau : taus) {
      // Cubic Hermite basis and its derivative (with respect to x) at tau.
      const double t2 = tau * tau, t3 = t2 * tau;
      const double h00 = 2 * t3 - 3 * t2 + 1, h10 = t3 - 2 * t2 + tau, h01 = -2 * t3 + 3 * t2,
                   h11 = t3 - t2;
      const double d00 = (6 * t2 - 6 * tau) / h, d10 = 3 * t2 - 4 * tau + 1,
                   d01 = (-6 * t2 + 6 * tau) / h, d11 = 3 * t2 - 2 * tau;
      w.ym = h00 * Y.col(i) + (h * h10) * c.F.col(i) + h01 * Y.col(i + 1) +
             (h * h11) * c.Fend.col(i + 1);
      w.yp = d00 * Y.col(i) + d10 * c.F.col(i) + d01 * Y.col(i + 1) + d11 * c.Fend.col(i + 1);
      p.eval(x(i) + tau * h, w.ym, P, w.fy);
      w.sumSq.array() += (w.yp - w.fy).array().square();
    }
    double worst = 0;
    for (Eigen::Index j = 0; j < controlled; ++j) {
      const double scale =
          std::max({std::abs(Y(j, i)), std::abs(Y(j, i + 1)), std::abs(c.Ymid(j, i)), thresh});
      worst = std::max(worst, h * std::sqrt(kLobattoWeight * w.sumSq(j)) / scale);
    }
    res(i) = std::isnan(worst) ? std::numeric_limits<double>::infinity() : worst;
  }
  return res;
}

Matrix interpolate(const Vector& x, const Matrix& Y, const Matrix& F, const Matrix& Fend,
                   const Vector& xNew) {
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
                 (-2 * t3 + 3 * t2) * Y.col(i + 1) + (h * (t3 - t2)) * Fend.col(i + 1);
  }
  return out;
}

Vector nextMesh(const Vector& x, const Vector& residuals, double relTol,
                const std::vector<double>& fixed) {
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
               residuals(i + 1) < relTol / kMergeBelow &&
               !std::binary_search(fixed.begin(), fixed.end(), x(i + 1))) {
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
  const BvpRhsP fp = [&f](double x, const Vector& y, const Vector&, Vector& dy) { f(x, y, dy); };
  const BcFunP bcp = [&bc](const Vector& ya, const Vector& yb, const Vector&, Vector& r) {
    bc(ya, yb, r);
  };
  const BcJacFunP none;
  const std::vector<double> noBreakpoints;
  const Problem p{fp, bcp, none, guess.y.rows(), 0, 1e-3, 1e-6, noBreakpoints, st};
  BvpMesh out = guess;
  Vector P;
  Collocation c;
  Workspace w;
  evaluate(p, out.x, out.y, P, c, w);
  st.meshSizes.push_back(out.x.size());
  const NewtonOutcome r = newton(p, out.x, out.y, P, c, w, tol, 50);
  if (!r.converged) {
    throw SolverError("The collocation equations on a mesh of " + std::to_string(out.x.size()) +
                      " points could not be solved: " + r.message + ".");
  }
  return out;
}

}  // namespace solvers::bvp
