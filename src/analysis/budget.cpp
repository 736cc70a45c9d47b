// Evaluation budgets of the analyses.
#include "analysis/budget.h"

#include <algorithm>
#include <cmath>

#include "analysis/format.h"

namespace analysis {

// Counts right-hand-side calls and stops an integration with BudgetExceeded once its allowance is
// spent. A caller sizes the limit from the hourly rate computed here, which at a tolerance of
// 1e-10 is 10000 * 10000^0.25 = 100000. The budget then wraps the right-hand side, and the
// integrator calls the wrapped function. Copies of a budget and all functions it wrapped share one
// counter, so their calls add up.
double evaluationsPerHour(double relTol) {
  return kEvaluationsPerHour * std::pow(std::max(1.0, 1e-6 / relTol), 0.25);
}

EvaluationBudget::EvaluationBudget(std::string stage, double limit, std::string likely)
    : m_state(std::make_shared<State>()) {
  m_state->stage = std::move(stage);
  m_state->likely = std::move(likely);
  // Rounded up and at least 1, so a fractional or zero limit still admits one evaluation.
  m_state->limit = std::max(1.0, std::ceil(limit));
}

EvaluationBudget::EvaluationBudget(std::string stage, double limit, std::string likely,
                                   double perHour, double from, double head)
    : EvaluationBudget(std::move(stage), limit, std::move(likely)) {
  m_state->perHour = perHour;
  m_state->from = from;
  m_state->head = head;
}

Rhs EvaluationBudget::wrap(const Rhs& f) const {
  return [f, s = m_state](double t, const Vector& y, Vector& dydt) {
    ++s->used;
    // Inactive while perHour is 0, as the shorter constructor leaves it. At t == from the
    // allowance is perHour * head, so a zero head would refuse the very first call.
    if (s->perHour > 0 &&
        static_cast<double>(s->used) > s->perHour * (std::abs(t - s->from) + s->head))
      throw BudgetExceeded("The " + s->stage +
                           format(" ran past its budget of %.0f right-hand-side evaluations per "
                                  "model hour (%.0f by model time %.6g h): ",
                                  s->perHour, static_cast<double>(s->used), t) +
                           s->likely);
    if (s->used > s->limit)
      throw BudgetExceeded("The " + s->stage +
                           format(" ran past its budget of %.0f right-hand-side evaluations "
                                  "(at model time %.6g h): ",
                                  s->limit, t) +
                           s->likely);
    f(t, y, dydt);
  };
}

}  // namespace analysis
