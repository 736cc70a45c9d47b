// Parameter perturbations over intervals and state perturbations at instants.
#include "surroundings/perturbations.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "context/simulation_context.h"

namespace {

using context::ParamPerturbation;
using context::StatePerturbation;

// Checks how parameter records act over an interval and state records at one instant, by writing
// records into the shared context and comparing the values that come back. SetUp restores three
// parameters of value 1 and clears both record lists, so no test depends on another's records. The
// state tests compare state_t with worked results and then use it as the yardstick for
// StateSchedule.
class Perturbations : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& c = context::ctx();
    c.PARAM_VALS = {1, 1, 1};
    c.PARAM_PET.clear();
    c.STATE_PET.clear();
  }
};

double param2At(double t) {
  std::vector<double> P;
  surroundings::param_t(t, P);
  // Record numbers count from 1, so parameter 2 is element 1.
  return P.at(1);
}

struct ActivityCase {
  double on, off, t;
  bool active;
};

TEST_F(Perturbations, ActivityInterval) {
  // The interval includes on and excludes off. With off at 0, below on, it never ends; with off
  // equal to on it never begins.
  const ActivityCase cases[] = {
      {10, 20, 9.999, false}, {10, 20, 10, true}, {10, 20, 19.999, true}, {10, 20, 20, false},
      {10, 0, 9, false},      {10, 0, 1e9, true}, {10, 10, 10, false},    {10, 10, 11, false},
  };
  for (const auto& k : cases) {
    context::ctx().PARAM_PET = {ParamPerturbation{2, k.on, k.off, 5, 'a'}};
    EXPECT_EQ(param2At(k.t), k.active ? 5 : 1) << k.on << " " << k.off << " at " << k.t;
  }
}

struct CombineCase {
  std::vector<std::pair<char, double>> records;
  double result;
};

TEST_F(Perturbations, RecordsCombineInFileOrder) {
  // From the base 1, 'f' multiplies, 'a' sets and the other types tried here add, capitals
  // included: 'f' 2 then 'a' 5 gives 5, the reverse gives 10, and 'A' 4 gives 1 + 4 = 5.
  const CombineCase cases[] = {
      {{{'f', 2}, {'a', 5}}, 5}, {{{'a', 5}, {'f', 2}}, 10},
      {{{'f', 2}, {'f', 3}}, 6}, {{{'x', 1}, {'+', 1}}, 3},
      {{{'f', 0}}, 0},           {{{'q', -2}}, -1},
      {{{'A', 4}}, 5},           {{{'F', 4}}, 5},
  };
  for (const auto& k : cases) {
    auto& pet = context::ctx().PARAM_PET;
    pet.clear();
    for (auto [type, size] : k.records) pet.push_back(ParamPerturbation{2, 0, 100, size, type});
    EXPECT_EQ(param2At(50), k.result);
  }
}

TEST_F(Perturbations, ParamTStartsAgainFromTheBaseAndKeepsIt) {
  auto& c = context::ctx();
  c.PARAM_PET = {ParamPerturbation{2, 10, 20, 3, 'f'}};
  std::vector<double> P(3);
  const double* storage = P.data();
  // The call at 5 lies outside the interval and must drop the 3 left in P by the call before.
  for (auto [t, value] : {std::pair{15.0, 3.0}, {5.0, 1.0}, {15.0, 3.0}}) {
    surroundings::param_t(t, P);
    EXPECT_EQ(P, (std::vector<double>{1, value, 1}));
  }
  EXPECT_EQ(P.data(), storage);  // the storage is reused: no allocation per evaluation
  EXPECT_EQ(c.PARAM_VALS, (std::vector<double>{1, 1, 1}));
  c.PARAM_PET = {};
  surroundings::param_t(15, P);
  EXPECT_EQ(P, c.PARAM_VALS);
}

TEST_F(Perturbations, OutOfRangeNumbersFailInsteadOfTouchingMemory) {
  auto& c = context::ctx();
  c.PARAM_PET = {ParamPerturbation{4, 0, 10, 1, 'a'}};
  std::vector<double> P;
  EXPECT_NO_THROW(surroundings::param_t(20, P));  // inactive: not looked at
  EXPECT_THROW(surroundings::param_t(5, P), std::runtime_error);
  // Number 0 is below the first variable, and the record's time matches the call, so it cannot be
  // passed over as inactive.
  c.STATE_PET = {StatePerturbation{0, 1, 1, 'a'}};
  EXPECT_THROW(surroundings::state_t({1, 2}, 1), std::runtime_error);
}

struct StateCase {
  std::vector<StatePerturbation> records;
  double t;
  std::vector<double> result;
};

TEST_F(Perturbations, StateJumpsAtTheirExactTimeWithTheBoundAtZero) {
  const std::vector<double> yt{8, -3, 8};
  // In the fourth case setting 8 to -2 and multiplying 8 by -1 both end at 0. Capitals add here
  // too: 8 + 2 = 10 and -3 + 4 = 1.
  const StateCase cases[] = {
      {{}, 24, yt},
      // 8 times 0.5 is 4, plus -10 is -6, bounded to 0; the other variables stay as they are.
      {{{3, 24, 0.5, 'f'}, {3, 24, -10, '+'}}, 24, {8, -3, 0}},
      {{{3, 24, 0.5, 'f'}, {3, 24, -10, '+'}}, 24.000001, yt},
      {{{1, 0, -2, 'a'}, {3, 0, -1, 'f'}}, 0, {0, -3, 0}},
      {{{1, 5, 2, 'A'}, {2, 5, 4, 'F'}}, 5, {10, 1, 8}},
      {{{1, 5, 2, 'a'}, {1, 6, 7, 'a'}}, 6, {7, -3, 8}},
  };
  for (const auto& k : cases) {
    context::ctx().STATE_PET = k.records;
    EXPECT_EQ(surroundings::state_t(yt, k.t), k.result) << "t = " << k.t;
  }
}

// The schedule built once gives what state_t gives at every time, on records in any order with
// repeated, non-adjacent and unmatched times, NaN included.
TEST_F(Perturbations, StateScheduleAgreesWithStateTEverywhere) {
  std::mt19937 rng(5);
  // The doubled 10 makes ties likelier, and NAN equals no time, itself included.
  const double times[] = {0, 5, 10, 10, 30, -5, NAN, 48};
  for (int round = 0; round < 200; ++round) {
    std::vector<StatePerturbation> records(rng() % 12);
    for (auto& r : records) {
      r = {static_cast<int>(1 + rng() % 3), times[rng() % 8], static_cast<double>(rng() % 7) - 3,
           "af+"[rng() % 3]};
    }
    context::ctx().STATE_PET = records;
    const surroundings::StateSchedule schedule(context::ctx().STATE_PET);
    const std::vector<double> yt{8, -3, 2};
    for (double t : {0.0, 5.0, 10.0, 30.0, -5.0, 48.0, 7.0, std::nan("")}) {
      EXPECT_EQ(schedule.apply(yt, t), surroundings::state_t(yt, t)) << "t = " << t;
    }
  }
  context::ctx().STATE_PET = {StatePerturbation{4, 1, 1, 'a'}};
  // Building the schedule stands outside EXPECT_THROW: the record for variable 4 must fail only
  // when apply meets its time with two variables.
  const surroundings::StateSchedule outside(context::ctx().STATE_PET);
  EXPECT_THROW(outside.apply({1, 2}, 1), std::runtime_error);
}

}  // namespace
