// Evaluation budgets of the analyses: every integration and Newton loop of an orbit or phase
// response search may call the right-hand side only so many times, a number derived from the
// model hours it integrates and the tolerance it asks for. Past it, the stage is refused with
// its name and the likely reason, so that no input makes an analysis run without end.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "analysis/periodic.h"

namespace analysis {

/// Thrown when a stage has used up its evaluations.
class BudgetExceeded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Right-hand-side evaluations allowed per model hour of a plain integration at RelTol
/// `relTol`: kEvaluationsPerHour at 1e-6, growing as relTol^(-1/4) for tighter tolerances
/// (the step count of the methods grows no faster), never below it for looser ones.
inline constexpr double kEvaluationsPerHour = 10000;
double evaluationsPerHour(double relTol);

/// A budget for one stage of an analysis. wrap() gives the right-hand side that counts its
/// calls; the call past the limit throws BudgetExceeded naming the stage and `likely`.
class EvaluationBudget {
 public:
  EvaluationBudget(std::string stage, double limit, std::string likely);
  /// A budget for one pass from `from`: besides the limit, the evaluations so far may not pass
  /// perHour times (|t - from| + head), so that a run that stalls is refused early.
  EvaluationBudget(std::string stage, double limit, std::string likely, double perHour, double from,
                   double head);
  Rhs wrap(const Rhs& f) const;
  long used() const { return m_state->used; }
  double limit() const { return m_state->limit; }

 private:
  struct State {
    std::string stage, likely;
    double limit = 0;
    long used = 0;
    double perHour = 0, from = 0, head = 0;
  };
  std::shared_ptr<State> m_state;
};

}  // namespace analysis
