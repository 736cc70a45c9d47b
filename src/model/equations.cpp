// The right-hand side of the clock model. One evaluation takes the surroundings in force at t
// (light-dark values, temperature, parameters), leaves them in the simulation context for the
// output recorder, computes the 23 derivatives and then the requested output observables.
//
// Every formula is written with the grouping and the left-to-right order of terms of the
// model's definition: a shared conversion or exchange term is the same value in both states it
// links, so the pairs cancel exactly and two evaluations of one (t, y) agree to the bit. The
// build must not contract products and sums into fused multiply-adds, which would break both.
#include "model/equations.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string>

#include "context/simulation_context.h"
#include "model/dual.h"
#include "model/layout.h"
#include "model/outputs.h"
#include "model/terms.h"
#include "surroundings/perturbations.h"
#include "surroundings/schedules.h"

namespace model {

namespace {

[[noreturn, gnu::cold, gnu::noinline]] void throwNoLight() {
  throw std::runtime_error(
      "No light-dark schedule is in use: LD.txt is missing or holds no light value, and the "
      "clock model needs the light level at every time.");
}

[[noreturn, gnu::cold, gnu::noinline]] void throwShortParameters(std::size_t n) {
  throw std::runtime_error("The parameter vector has " + std::to_string(n) +
                           " entries: parameter " + std::to_string(n + 1) +
                           " is missing (Params.txt must hold at least " +
                           std::to_string(kNumParams) + " numbers).");
}

[[noreturn, gnu::cold, gnu::noinline]] void throwShortState(Eigen::Index n) {
  throw std::runtime_error("The state vector has " + std::to_string(n) + " entries: state " +
                           std::to_string(n + 1) + " is missing (the clock model has " +
                           std::to_string(kNumStates) + " states, as States.txt must give them).");
}

/// A writable view of the derivatives numbered from 1, like the equations.
template <class S>
class Derivatives {
 public:
  explicit Derivatives(S* data) : m_data(data) {}
  S& operator()(int k) { return m_data[k - 1]; }

 private:
  S* m_data;
};

// The 23 derivatives at y under the parameters P and the regulation r, each formula once for
// doubles and for dual numbers (y or P dual: exact derivatives along their directions).
template <class Y, class Q>
[[gnu::always_inline]] inline void rateFormulas(BasicOneBased<Y> y, BasicOneBased<Q> P,
                                                const BasicRegulation<Promoted<Y, Q>>& r,
                                                Promoted<Y, Q>* out) {
  Derivatives<Promoted<Y, Q>> dydt(out);

  // Regulated transcripts: production by a Hill function of the activator 14 (state 1 also
  // times the light factor) or, for state 3, of the repressor 19; saturable and linear removal.
  dydt(1) = (r.light + 1) * P(1) * r.activation1 - P(4) * (y(1) / (y(1) + P(5))) - P(6) * y(1);
  dydt(2) = P(7) * r.activation2 - P(10) * (y(2) / (y(2) + P(11))) - P(12) * y(2);
  dydt(3) = P(13) * r.repression3 - P(16) * (y(3) / (y(3) + P(17))) - P(18) * y(3);

  // Products 4 and 5 of the transcripts 1, 20 and 2, 21: conversion to and from their modified
  // forms 6 and 7, association into the complex 8 and its dissociation, linear loss.
  dydt(4) = P(19) * y(1) + P(100) * y(20) - P(20) * (y(4) / (P(21) + y(4))) +
            P(22) * (y(6) / (P(23) + y(6))) + P(24) * y(8) - P(25) * y(4) * y(5) - P(26) * y(4);
  dydt(5) = P(27) * y(2) + P(101) * y(21) - P(28) * (y(5) / (P(29) + y(5))) +
            P(30) * (y(7) / (P(31) + y(7))) + P(24) * y(8) - P(25) * y(4) * y(5) - P(32) * y(5);

  // Modified forms 6 and 7 of the products 4 and 5.
  dydt(6) = P(20) * (y(4) / (y(4) + P(21))) - P(22) * (y(6) / (y(6) + P(23))) -
            P(33) * (y(6) / (y(6) + P(34))) - P(35) * y(6);
  dydt(7) = P(28) * (y(5) / (y(5) + P(29))) - P(30) * (y(7) / (y(7) + P(31))) -
            P(36) * (y(7) / (y(7) + P(37))) - P(38) * y(7);

  // The complex 8 and its second pool 9: conversion to and from their modified forms 10 and
  // 11, exchange between the pools, association of 9 with the activator 14 into 16.
  dydt(8) = (-P(39)) * (y(8) / (P(40) + y(8))) + P(41) * (y(10) / (P(42) + y(10))) - P(24) * y(8) +
            P(25) * y(4) * y(5) + P(43) * y(9) - P(44) * y(8) - P(45) * y(8);
  dydt(9) = (-P(46)) * (y(9) / (P(47) + y(9))) + P(48) * (y(11) / (P(49) + y(11))) - P(43) * y(9) +
            P(44) * y(8) - P(50) * y(14) * y(9) + P(51) * y(16) - P(52) * y(9);

  // Modified forms 10 and 11 of the pools 8 and 9.
  dydt(10) = P(39) * (y(8) / (P(40) + y(8))) - P(41) * (y(10) / (P(42) + y(10))) -
             P(53) * (y(10) / (y(10) + P(54))) - P(55) * y(10);
  dydt(11) = P(46) * (y(9) / (P(47) + y(9))) - P(48) * (y(11) / (P(49) + y(11))) -
             P(56) * (y(11) / (y(11) + P(57))) - P(58) * y(11);

  // Product 12 of the transcripts 3 and 22, its modified form 13, and its exchange with its
  // second pool, the activator 14.
  dydt(12) = P(59) * y(3) + P(102) * y(22) - P(60) * (y(12) / (P(61) + y(12))) +
             P(62) * (y(13) / (P(63) + y(13))) - P(64) * y(12) + P(65) * y(14) - P(66) * y(12);
  dydt(13) = P(60) * (y(12) / (P(61) + y(12))) - P(62) * (y(13) / (P(63) + y(13))) -
             P(67) * (y(13) / (y(13) + P(68))) - P(69) * y(13);

  // The activator 14: conversion to and from its modified form 15, exchange with 12, binding
  // to 9 in the complex 16.
  dydt(14) = (-P(70)) * (y(14) / (P(71) + y(14))) + P(72) * (y(15) / (P(73) + y(15))) +
             P(64) * y(12) - P(65) * y(14) - P(50) * y(14) * y(9) + P(51) * y(16) - P(74) * y(14);
  dydt(15) = P(70) * (y(14) / (P(71) + y(14))) - P(72) * (y(15) / (P(73) + y(15))) -
             P(75) * (y(15) / (y(15) + P(76))) - P(77) * y(15);

  // The complex 16 of 9 and 14.
  dydt(16) =
      (-P(51)) * y(16) + P(50) * y(14) * y(9) - P(78) * (y(16) / (y(16) + P(79))) - P(80) * y(16);

  // The repressor branch: transcript 17 activated by 14, its product 18 (with transcript 23)
  // and the exchange of 18 with its second pool, the repressor 19.
  dydt(17) = P(81) * r.activation17 - P(84) * (y(17) / (y(17) + P(85))) - P(86) * y(17);
  dydt(18) = P(87) * y(17) + P(103) * y(23) - P(88) * y(18) + P(89) * y(19) -
             P(90) * (y(18) / (y(18) + P(91))) - P(92) * y(18);
  dydt(19) = P(88) * y(18) - P(89) * y(19) - P(93) * (y(19) / (y(19) + P(94))) - P(95) * y(19);

  // Constitutive transcripts 20 to 23: constant production, removal with the parameters of
  // their partners 1, 2, 3 and 17.
  dydt(20) = P(96) - P(4) * (y(20) / (y(20) + P(5))) - P(6) * y(20);
  dydt(21) = P(97) - P(10) * (y(21) / (y(21) + P(11))) - P(12) * y(21);
  dydt(22) = P(98) - P(16) * (y(22) / (y(22) + P(17))) - P(18) * y(22);
  dydt(23) = P(99) - P(84) * (y(23) / (y(23) + P(85))) - P(86) * y(23);
}

template <class Y, class Q>
void rates(BasicOneBased<Y> y, BasicOneBased<Q> P, const BasicRegulation<Promoted<Y, Q>>& r,
           Promoted<Y, Q>* out) {
  if constexpr (std::is_same_v<Promoted<Y, Q>, double>) {
    // Into an array of its own first: its stores cannot touch y or P, so a term that two
    // derivatives share (a conversion, an exchange) is computed once and each state and
    // parameter read once. The values are those of the formulas as written.
    std::array<double, kNumStates> local;
    rateFormulas(y, P, r, local.data());
    std::copy(local.begin(), local.end(), out);
  } else {
    rateFormulas(y, P, r, out);
  }
}

// Takes the light-dark values, the temperature and the parameters in force at t into the
// context (each lookup called once, in this order, since the schedule lookups move their
// cursors), and refuses an evaluation without a light level or with too short a parameter
// vector or state.
// Returns the parameters the formulas read. Without parameter perturbations and when the
// caller allows it (baseInPlace), they are PARAM_VALS itself, read in place, and P is left
// for refreshOutputs to fill (paramsPending).
const std::vector<double>& takeSurroundings(double t, context::SimulationContext& c,
                                            Eigen::Index states, bool baseInPlace) {
  surroundings::LD(c, t, c.LD_VAL);
  // Without a temperature schedule there is no temperature: no lookup.
  if (c.HAS_TEMP > 0) {
    c.TEMP_VAL = surroundings::TEMP(t);
  } else {
    c.TEMP_VAL.reset();
  }
  const bool inPlace = baseInPlace && c.PARAM_PET.empty() && c.PETURBED_PARAMS.empty();
  if (!inPlace) surroundings::param_t(t, c.P);
  c.paramsPending = inPlace;
  const std::vector<double>& P = inPlace ? c.PARAM_VALS : c.P;

  if (c.LD_VAL.empty()) throwNoLight();
  if (P.size() < static_cast<std::size_t>(kNumParams)) throwShortParameters(P.size());
  if (states < kNumStates) throwShortState(states);
  return P;
}

// The light level and parameters in force at t for a derivative of f, looked up into scratch
// space of the thread, so that what the recorder copies from the latest evaluation stays as
// that evaluation left it. The checks are those of an evaluation.
struct Surroundings {
  std::vector<double> light, P;
};

const Surroundings& surroundingsAt(double t, Eigen::Index states) {
  thread_local Surroundings s;
  surroundings::LD(t, s.light);
  surroundings::param_t(t, s.P);
  if (s.light.empty()) throwNoLight();
  if (s.P.size() < static_cast<std::size_t>(kNumParams)) throwShortParameters(s.P.size());
  if (states < kNumStates) throwShortState(states);
  return s;
}

// Steps: the surroundings in force at t; the light factor and the Hill fractions; dydt(1) to
// dydt(23); the requested outputs from the same values, now or when the recorder asks.
void evaluate(double t, const Eigen::VectorXd& yv, Eigen::VectorXd& dydtv, bool deferOutputs) {
  context::SimulationContext& c = context::ctx();
  const OneBased P(takeSurroundings(t, c, yv.size(), deferOutputs).data());
  const OneBased y(yv.data());
  thread_local ThresholdPowers thresholdPowers;  // one cache per thread: runs may be parallel
  const Regulation r = regulation(y, P, c.LD_VAL[0], thresholdPowers);
  dydtv.resize(kNumStates);
  rates(y, P, r, dydtv.data());

  if (!deferOutputs) {
    c.outputsPending = false;
    computeOutputs(c.OPREQUIRED, Evaluation{y, P, r}, c.OUTPUT);
  } else if (!c.OPREQUIRED.empty()) {
    // A copy of known size, inlined: it is made at every evaluation.
    if (c.outputState.size() != kNumStates) c.outputState.resize(kNumStates);
    std::memcpy(c.outputState.data(), yv.data(), kNumStates * sizeof(double));
    c.outputsPending = true;
  }
}

}  // namespace

void equations(double t, const Eigen::VectorXd& y, Eigen::VectorXd& dydt) {
  evaluate(t, y, dydt, false);
}

void derivatives(double t, const Eigen::VectorXd& y, Eigen::VectorXd& dydt) {
  evaluate(t, y, dydt, true);
}

void jacobian(double t, const Eigen::VectorXd& yv, Eigen::MatrixXd& J) {
  const Surroundings& c = surroundingsAt(t, yv.size());
  std::array<Dual, kNumStates> ys;
  for (int k = 0; k < kNumStates; ++k) ys[static_cast<std::size_t>(k)] = Dual::variable(yv[k], k);
  const OneBased P(c.P.data());
  const BasicOneBased<Dual> y(ys.data());
  ThresholdPowers unused;
  const BasicRegulation<Dual> r = regulation(y, P, c.light[0], unused);
  std::array<Dual, kNumStates> f;
  rates(y, P, r, f.data());
  J.resize(kNumStates, kNumStates);
  for (int i = 0; i < kNumStates; ++i) {
    for (int j = 0; j < kNumStates; ++j) J(i, j) = f[static_cast<std::size_t>(i)].d[j];
  }
}

void parameterJacobian(double t, const Eigen::VectorXd& yv, const std::vector<int>& params,
                       Eigen::MatrixXd& Jp) {
  const Surroundings& c = surroundingsAt(t, yv.size());
  for (std::size_t j = 0; j < params.size(); ++j) {
    if (params[j] < 1 || static_cast<std::size_t>(params[j]) > c.P.size()) {
      throw std::runtime_error("The parameter Jacobian was asked for parameter " +
                               std::to_string(params[j]) + ", but the parameter vector holds " +
                               std::to_string(c.P.size()) + " parameters.");
    }
  }
  const Eigen::Index columns = static_cast<Eigen::Index>(params.size());
  Jp.resize(kNumStates, columns);
  std::vector<Dual> Ps(c.P.size());
  const OneBased y(yv.data());
  std::array<Dual, kNumStates> f;
  ThresholdPowers unused;
  // kDualWidth parameters per evaluation.
  for (Eigen::Index first = 0; first < columns; first += kDualWidth) {
    for (std::size_t k = 0; k < Ps.size(); ++k) Ps[k] = Dual(c.P[k]);
    const Eigen::Index last = std::min<Eigen::Index>(columns, first + kDualWidth);
    for (Eigen::Index j = first; j < last; ++j) {
      Ps[static_cast<std::size_t>(params[static_cast<std::size_t>(j)] - 1)]
          .d[static_cast<std::size_t>(j - first)] += 1;
    }
    const BasicOneBased<Dual> P(Ps.data());
    const BasicRegulation<Dual> r = regulation(y, P, c.light[0], unused);
    rates(y, P, r, f.data());
    for (int i = 0; i < kNumStates; ++i) {
      for (Eigen::Index j = first; j < last; ++j) {
        Jp(i, j) = f[static_cast<std::size_t>(i)].d[static_cast<std::size_t>(j - first)];
      }
    }
  }
}

void refreshOutputs() {
  context::SimulationContext& c = context::ctx();
  if (c.paramsPending) {
    c.P.assign(c.PARAM_VALS.begin(), c.PARAM_VALS.end());
    c.paramsPending = false;
  }
  refreshRecordedOutputs();
}

void refreshRecordedOutputs() {
  context::SimulationContext& c = context::ctx();
  if (!c.outputsPending) return;
  c.outputsPending = false;
  // The same inputs as the evaluation that left them: its state, the parameters (PARAM_VALS
  // itself while P is pending) and light it wrote into the context. The Hill fractions are pure
  // functions of them, so every output is the bit the evaluation would have written.
  const OneBased P(c.paramsPending ? c.PARAM_VALS.data() : c.P.data());
  const OneBased y(c.outputState.data());
  const OutputPlan& plan = outputPlan(c.OPREQUIRED);
  // Outputs that are state values or plain rates need no Hill fraction: no powers taken.
  Regulation r{c.LD_VAL[0], 0, 0, 0, 0};
  if (plan.needsRegulation) {
    thread_local ThresholdPowers thresholdPowers;
    r = regulation(y, P, c.LD_VAL[0], thresholdPowers);
  }
  computeOutputs(plan, c.OPREQUIRED.size(), Evaluation{y, P, r}, c.OUTPUT);
}

}  // namespace model
