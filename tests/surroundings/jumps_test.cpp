// The jump times of the light-dark schedule and the parameter perturbations: checked against
// the lookups themselves (the values change at every jump time and nowhere else), and the
// records that give fewer times than they name.
#include "surroundings/jumps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "context/simulation_context.h"
#include "model/layout.h"
#include "surroundings/perturbations.h"
#include "surroundings/schedules.h"

namespace {

using context::ParamPerturbation;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class Jumps : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& c = context::ctx();
    c.PARAM_VALS = {1, 1, 1};
    c.PARAM_PET.clear();
    c.HAS_LD = 0;
    c.LD_DEF.reset(0, 2);
    c.HAS_TEMP = 0;
  }
  static void light(const std::vector<std::vector<double>>& rows) {
    auto& c = context::ctx();
    c.HAS_LD = static_cast<double>(rows.front().size() - 1);
    c.LD_DEF.reset(0, rows.front().size());
    for (const auto& r : rows) c.LD_DEF.appendRow(r);
  }
};

// Everything the right-hand side reads from its surroundings at t.
std::vector<double> inputsAt(double t) {
  std::vector<double> ld, p;
  surroundings::LD(t, ld);
  surroundings::param_t(t, p);
  ld.insert(ld.end(), p.begin(), p.end());
  return ld;
}

TEST_F(Jumps, TheInputsChangeAtEveryJumpTimeAndNowhereElse) {
  // Rows with repeated values, two light columns, a row at the same time as a perturbation, and
  // records that overlap, never switch off or never act.
  light({{0, 1, 5}, {6, 1, 5}, {12, 0, 5}, {18, 0, 7}, {24, 1, 7}, {30, 1, 7}});
  context::ctx().PARAM_PET = {{1, 3, 9, 2, 'a'},
                              {2, 12, 15, 3, 'f'},
                              {1, 7, 20, 1, 'x'},
                              {3, 21, 4, 0.5, 'a'},
                              {3, 26, 26, 9, 'a'}};
  const std::vector<double> jumps = surroundings::jumpTimes(0, 36);
  EXPECT_THAT(jumps, ElementsAre(3, 7, 9, 12, 15, 18, 20, 21, 24));
  const double down = -std::numeric_limits<double>::infinity();
  for (double t : jumps) EXPECT_NE(inputsAt(std::nextafter(t, down)), inputsAt(t)) << "at " << t;
  // Between two jump times (and before the first, after the last) the inputs stay put.
  std::vector<double> edges = jumps;
  edges.insert(edges.begin(), -5);
  edges.push_back(40);
  for (std::size_t k = 0; k + 1 < edges.size(); ++k) {
    const std::vector<double> first = inputsAt(edges[k]);
    for (int i = 1; i <= 50; ++i) {
      const double t = edges[k] + (edges[k + 1] - edges[k]) * i / 50.0;
      EXPECT_EQ(inputsAt(i == 50 ? std::nextafter(t, down) : t), first) << "at " << t;
    }
  }
}

TEST_F(Jumps, OnlyTheTimesWithinTheRangeBothEndsIncludedEachOnce) {
  light({{0, 1}, {12, 0}, {24, 1}, {36, 0}});
  context::ctx().PARAM_PET = {{1, 12, 30, 2, 'a'}, {2, 24, 36, 2, 'a'}};
  EXPECT_THAT(surroundings::jumpTimes(12, 30), ElementsAre(12, 24, 30));
  EXPECT_THAT(surroundings::jumpTimes(30, 12), ElementsAre(12, 24, 30));  // a backward span
  EXPECT_THAT(surroundings::jumpTimes(12.5, 23.5), IsEmpty());
  EXPECT_THAT(surroundings::jumpTimes(40, 50), IsEmpty());
}

// The right-hand side reads P(1) to P(103), as this module's count of them says.
static_assert(surroundings::kParamsRead == model::kNumParams);

struct InertCase {
  const char* name;
  std::vector<ParamPerturbation> records;
  std::vector<double> times;  // the jump times that remain
};

class InertRecords : public Jumps, public ::testing::WithParamInterface<InertCase> {};

// Records that leave every parameter the equations read as it is give no jump time; the ones
// that change a value keep theirs, also beside an inert one.
TEST_P(InertRecords, GiveNoJumpTime) {
  auto& c = context::ctx();
  c.PARAM_VALS.assign(105, 1);
  c.PARAM_VALS[1] = 2.5;
  c.PARAM_PET = GetParam().records;
  EXPECT_EQ(surroundings::jumpTimes(0, 100), GetParam().times);
  for (double t : surroundings::jumpTimes(0, 100)) {
    EXPECT_NE(inputsAt(std::nextafter(t, -1.0)), inputsAt(t)) << "at " << t;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Jumps, InertRecords,
    ::testing::Values(
        InertCase{"past_the_read_parameters", {{104, 5, 50, 2, 'a'}, {105, 7, 9, 3, 'f'}}, {}},
        InertCase{"factor_one", {{2, 5, 50, 1, 'f'}}, {}},
        InertCase{"added_zero", {{2, 5, 50, 0, 'x'}, {3, 6, 8, -0.0, '+'}}, {}},
        InertCase{"set_to_the_base_value", {{2, 5, 50, 2.5, 'a'}}, {}},
        // The second record sets what the first has set already: only the first's times count.
        InertCase{"set_to_the_value_in_force", {{1, 5, 50, 4, 'a'}, {1, 10, 20, 4, 'a'}}, {5, 50}},
        // Together they cancel over [10, 20): 2.5 * 2 * 0.5.
        InertCase{"records_that_cancel", {{2, 10, 20, 2, 'f'}, {2, 10, 20, 0.5, 'f'}}, {}},
        InertCase{"beside_a_real_one", {{104, 5, 50, 2, 'a'}, {2, 30, 40, 3, 'f'}}, {30, 40}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Jumps, NoScheduleInUseAndNonFiniteTimesGiveNone) {
  auto& c = context::ctx();
  light({{0, 1}, {12, 0}});
  c.HAS_LD = 0;  // the table is there but no LD.txt was read
  c.HAS_TEMP = 1;
  c.TEMP_DEF.reset(0, 2);
  c.TEMP_DEF.appendRow(std::vector<double>{0, 20});
  c.TEMP_DEF.appendRow(std::vector<double>{5, 25});
  c.PARAM_PET = {{1, std::nan(""), 5, 2, 'a'}, {1, -INFINITY, INFINITY, 2, 'a'}};
  EXPECT_THAT(surroundings::jumpTimes(-100, 100), IsEmpty());
}

}  // namespace
