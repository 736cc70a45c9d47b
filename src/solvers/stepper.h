// The contract between the one integration driver and the steppers of the seven initial-value
// methods. The driver owns direction, option checks, the breakpoints, the output protocol and
// the result, and for the one-step methods the step loop too (OneStepMethod): such a method
// offers one trial step and its error. A multistep stepper (ode113, ode15s) keeps its own step
// and order choice and its history. Every stepper owns its formulas and its interpolant.
#pragma once

#include <limits>
#include <memory>
#include <string>

#include "solvers/types.h"

namespace solvers {

/// The problem as a stepper sees it: the counted right-hand side, the tolerances, the direction.
class Problem {
 public:
  Problem(Rhs f, double relTol, double absTol, int dir, std::size_t n)
      : relTol(relTol), absTol(absTol), dir(dir), m_f(std::move(f)), m_lastY(n) {}

  /// Evaluates f(t, y) into dydt, counting it and remembering where it was evaluated. Inside a
  /// piece between jumps of f, evaluations at its ends are made on its own side (setPiece).
  void eval(double t, const Vector& y, Vector& dydt) {
    if (t == m_pieceFrom) t = m_fromSide;
    if (dir * (t - m_pieceTo) >= 0) t = m_toSide;
    dydt.resize(y.size());
    m_f(t, y, dydt);
    ++stats.nfev;
    if (dydt.size() != y.size()) throwSizeMismatch(dydt.size(), y.size());
    m_lastT = t;
    m_lastY = y;
    m_hasLast = true;
  }

  /// Gives the problem the Jacobian of f, or none (an empty function).
  void setJacobian(JacobianFcn J) { m_jacobian = std::move(J); }
  bool hasJacobian() const { return static_cast<bool>(m_jacobian); }
  /// Writes df/dy at (t, y) into J from the given Jacobian, at the side of a jump where eval
  /// would evaluate f.
  void jacobian(double t, const Vector& y, Matrix& J) {
    if (t == m_pieceFrom) t = m_fromSide;
    if (dir * (t - m_pieceTo) >= 0) t = m_toSide;
    m_jacobian(t, y, J);
    if (J.rows() != y.size() || J.cols() != y.size())
      throwJacobianSize(J.rows(), J.cols(), y.size());
  }

  /// Tells whether the latest evaluation of f was at exactly (t, y).
  bool lastEvalAt(double t, const Vector& y) const {
    return m_hasLast && m_lastT == t && m_lastY.size() == y.size() && m_lastY == y;
  }

  /// Until clearPiece(), the integration runs over a piece of the span between jumps of f:
  /// evaluations at exactly `from` are made at fromSide, those at or past `to` (NaN: no jump
  /// there) at toSide, so that every step sees only the piece it belongs to.
  void setPiece(double from, double fromSide, double to, double toSide) {
    m_pieceFrom = from;
    m_fromSide = fromSide;
    m_pieceTo = to;
    m_toSide = toSide;
  }
  void clearPiece() { m_pieceFrom = m_pieceTo = std::numeric_limits<double>::quiet_NaN(); }

  const double relTol;
  const double absTol;
  const int dir;  ///< +1 forward, -1 backward
  Stats stats;

 private:
  [[noreturn]] static void throwSizeMismatch(Eigen::Index got, Eigen::Index want);
  [[noreturn]] static void throwJacobianSize(Eigen::Index rows, Eigen::Index cols, Eigen::Index n);
  Rhs m_f;
  JacobianFcn m_jacobian;
  double m_lastT = 0;
  Vector m_lastY;
  bool m_hasLast = false;
  double m_pieceFrom = std::numeric_limits<double>::quiet_NaN();
  double m_fromSide = 0;
  double m_pieceTo = std::numeric_limits<double>::quiet_NaN();
  double m_toSide = 0;
};

/// What bounds one step: the largest step, and the stop that must be hit exactly and not passed
/// (the next breakpoint or the span's end).
struct StepLimits {
  double hMax;  ///< largest step size (positive)
  double tEnd;  ///< the stop
};

/// Returns the smallest step allowed at t: 16 floating-point spacings there.
double minStep(double t);

/// Identifier and text of the warning of a method that would need a step below minStep at t.
inline constexpr const char* kStepTooSmallId = "solvers:integrate:StepTooSmall";
std::string stepTooSmallMessage(double t, double hMin);

class Stepper {
 public:
  virtual ~Stepper() = default;

  /// Starts at (t0, y0); f0 = f(t0, y0) has just been evaluated by the driver. lim holds the
  /// largest step and the span's end, which bound the first step.
  virtual void start(Problem& p, double t0, const Vector& y0, const Vector& f0,
                     const StepLimits& lim) = 0;

  /// Takes one accepted step toward lim.tEnd, never past it, retrying inside. Returns false,
  /// with message() set, when the step would have to fall below minStep or the method cannot go
  /// on.
  virtual bool step(const StepLimits& lim) = 0;

  /// Writes the state at t, for t in [tOld(), t()], into out.
  virtual void interpolate(double t, Vector& out) const = 0;

  /// Goes on from the current point as from a new start past a jump of f: f0 is f there, on
  /// the side the integration goes, evaluated anew; lim as for start(). History from before the
  /// jump is dropped (a multistep method starts again at order 1); a one-step method keeps its
  /// step-size estimate. The interpolant of the step before is not used afterwards.
  virtual void restart(const Vector& f0, const StepLimits& lim) = 0;

  double tOld() const { return m_tOld; }
  double t() const { return m_t; }
  const Vector& y() const { return m_y; }
  const std::string& message() const { return m_message; }
  /// Identifier of the warning that message() belongs to; empty means the step fell below the
  /// smallest step.
  const std::string& messageId() const { return m_messageId; }

 protected:
  /// Sets the problem and the current point at the start, and clears the message.
  void startAt(Problem& p, double t0, const Vector& y0) {
    m_p = &p;
    m_t = m_tOld = t0;
    m_y = y0;
    m_message.clear();
    m_messageId.clear();
  }

  /// Records that a step below hMin would be needed at the current time; returns false.
  bool stepTooSmall(double hMin) {
    m_message = stepTooSmallMessage(m_t, hMin);
    m_messageId = kStepTooSmallId;
    return false;
  }

  Problem* m_p = nullptr;
  double m_tOld = 0;
  double m_t = 0;
  Vector m_y;
  std::string m_message;
  std::string m_messageId;
};

/// What one trial step of a one-step method gives.
struct Trial {
  double err = 0;      ///< weighted error norm, passing when at most relTol; NaN when not finite
  bool solved = true;  ///< false when the implicit stages did not converge (err then unused)
};

/// A one-step method: it offers one trial step and its error estimate; the step loop of the
/// driver (integrate.cpp) owns acceptance, rejection, the smallest step, the end fitting and
/// the step-size update, the same for every one-step method.
class OneStepMethod : public Stepper {
 public:
  void start(Problem& p, double t0, const Vector& y0, const Vector& f0,
             const StepLimits& lim) final;
  bool step(const StepLimits& lim) final;
  void restart(const Vector& f0, const StepLimits& lim) final;

 protected:
  /// errorOrder: order of the lower formula of the error estimate, for the step-size control.
  explicit OneStepMethod(int errorOrder) : m_errorOrder(errorOrder) {}

  /// Sizes the work space and takes what the method keeps from the start; t(), y() are set.
  virtual void begin(const Vector& f0) = 0;

  /// One trial step of signed size h from (t(), y()) to tNew, which is t() + h or, on a step
  /// that ends on a stop (a breakpoint or the span's end), exactly the stop. Leaves t() and y()
  /// alone; what accept() needs of the trial is kept.
  virtual Trial attempt(double h, double tNew) = 0;

  /// Makes the latest trial the current step: tOld() and t() are already moved on; y() and
  /// what the interpolant needs follow here.
  virtual void accept() = 0;

  /// Replaces f at the current point by f0 after a jump, dropping what spans the jump.
  virtual void restartAfterJump(const Vector& f0) = 0;

 private:
  const int m_errorOrder;
  double m_absh = 0;  ///< size of the next step to try
};

}  // namespace solvers
