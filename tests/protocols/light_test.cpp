// Light protocols: each schedule checked against the light its definition gives at every
// time, and the step tables' shape (from 0 to the end, one row per switch).
#include "protocols/light.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using ::testing::HasSubstr;

namespace {

// The light a cycle gives at t by its definition: light within photoperiod hours after a
// lights-on at lightsOn + k * period.
double cycleLight(const protocols::Cycle& c, double t) {
  // Subtracting the floor keeps the phase from 0 up to the period even before the first lights-on,
  // where fmod would go negative. With lights-on at 3 and a period of 23.5, t = 1 gives -2 + 23.5
  // = 21.5, which is past a photoperiod of 8 and so dark.
  const double phase = t - c.lightsOn - std::floor((t - c.lightsOn) / c.period) * c.period;
  // The light interval is half open: at a phase equal to the photoperiod it is already dark.
  return phase < c.photoperiod ? c.light : c.dark;
}

void expectShape(const protocols::Schedule& s, double hours) {
  ASSERT_FALSE(s.rows.empty());
  EXPECT_EQ(s.rows.front()[0], 0);
  EXPECT_EQ(s.end(), hours);
  for (std::size_t k = 1; k < s.rows.size(); ++k) {
    EXPECT_LT(s.rows[k - 1][0], s.rows[k][0]) << "row " << k;
    // The last row is exempt because it marks the end and not a switch; under constant light it
    // repeats the value before it.
    if (k + 1 < s.rows.size()) {
      EXPECT_NE(s.rows[k - 1][1], s.rows[k][1]) << "row " << k;
    }
  }
}

// The make function builds the table under test, while light states the expected value
// independently of it, as a function of time.
struct Case {
  const char* name;
  std::function<protocols::Schedule()> make;
  std::function<double(double)> light;  // the definition
  double hours;
};

class Protocols : public ::testing::TestWithParam<Case> {};

// At times off the switches (a quarter hour past every half hour), the table gives the light
// of the definition.
TEST_P(Protocols, GiveTheLightOfTheirDefinitionAtEveryTime) {
  const Case& c = GetParam();
  const protocols::Schedule s = c.make();
  expectShape(s, c.hours);
  // Quarters and halves are exact in binary, so t gathers no rounding error. The switches of these
  // cases fall on whole or half hours, which leaves each sample a quarter hour clear of them.
  for (double t = 0.25; t < c.hours; t += 0.5) {
    ASSERT_EQ(s.lightAt(t), c.light(t)) << c.name << " at " << t;
  }
  // The end row holds the light in force at the end itself.
  EXPECT_EQ(s.rows.back()[1], c.light(c.hours)) << c.name;
}

const protocols::Cycle kLd{24, 12, 1, 0, 0};
// Differs from kLd in all respects that could hide a mistake: a period other than 24, a nonzero
// dark level and a first lights-on after time 0.
const protocols::Cycle kT{23.5, 8, 2.5, 0.1, 3};

INSTANTIATE_TEST_SUITE_P(
    Light, Protocols,
    ::testing::Values(Case{"ld", [] { return protocols::lightDark(kLd, 240); },
                           [](double t) { return cycleLight(kLd, t); }, 240},
                      Case{"t_cycle", [] { return protocols::lightDark(kT, 200); },
                           [](double t) { return cycleLight(kT, t); }, 200},
                      Case{"constant", [] { return protocols::constantLight(0.7, 50); },
                           [](double) { return 0.7; }, 50},
                      Case{"skeleton", [] { return protocols::skeleton(kLd, 1, 96); },
                           [](double t) {
                             // Only the first and last hour of the 12-hour photoperiod are lit: 0
                             // to 1 and 11 to 12 of each day.
                             const double p = std::fmod(t, 24);
                             return (p < 1 || (p >= 11 && p < 12)) ? 1.0 : 0.0;
                           },
                           96},
                      Case{"advance", [] { return protocols::phaseShift(kLd, 6, 3, 240); },
                           [](double t) {
                             // An advance of 6 moves lights-on to -6, from day 3 (hour 72) on. The
                             // new cycle is then at phase 6, so the light that starts at 72 ends
                             // at 78 instead of 84.
                             protocols::Cycle moved = kLd;
                             moved.lightsOn = -6;
                             return cycleLight(t < 72 ? kLd : moved, t);
                           },
                           240},
                      Case{"delay", [] { return protocols::phaseShift(kLd, -8, 2, 240); },
                           [](double t) {
                             // A delay has a negative shift and so a later lights-on. At hour 48
                             // the moved cycle is at phase 16, and darkness lasts until 56.
                             protocols::Cycle moved = kLd;
                             moved.lightsOn = 8;
                             return cycleLight(t < 48 ? kLd : moved, t);
                           },
                           240},
                      Case{"shift_work",
                           [] { return protocols::shiftWork(kLd, 12, 3, 2, 1, 24 * 12); },
                           [](double t) {
                             const int day = static_cast<int>(std::floor(t / 24));
                             protocols::Cycle night = kLd;
                             night.lightsOn = -12;
                             // Three work days and two days off repeat every five days from day 1:
                             // days 1 to 3 are worked, 4 and 5 are free. The day >= 1 test is
                             // needed because (0 - 1) % 5 is -1 in C++, which would count day 0 as
                             // worked.
                             const bool working = day >= 1 && (day - 1) % 5 < 3;
                             return cycleLight(working ? night : kLd, t);
                           },
                           24 * 12},
                      Case{"pulses",
                           [] {
                             return protocols::withPulses(
                                 protocols::lightDark(kLd, 72),
                                 {{14.5, 1, 3}, {30, 2, 5}, {30.5, 0.5, 0}});
                           },
                           [](double t) {
                             // Where pulses overlap, the later one in the list wins, so it is
                             // tested first. The light is 5 from 30, 0 from 30.5, and 5 again from
                             // 31 to 32.
                             if (t >= 30.5 && t < 31) return 0.0;
                             if (t >= 30 && t < 32) return 5.0;
                             if (t >= 14.5 && t < 15.5) return 3.0;
                             return cycleLight(kLd, t);
                           },
                           72}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Protocols, AnLdTableHasOneRowPerSwitchAndAnEndRow) {
  const protocols::Schedule s = protocols::lightDark(kLd, 48);
  // The row at 48 is the end row, and holds 1 because a new light phase begins at that very hour.
  EXPECT_EQ(s.text(), "0 1\n12 0\n24 1\n36 0\n48 1\n");
  EXPECT_EQ(protocols::constantLight(0, 10).text(), "0 0\n10 0\n");
  const context::Table t = s.table();
  EXPECT_EQ(t.rows(), 5u);
  EXPECT_EQ(t.cols(), 2u);
}

TEST(Protocols, RefuseWhatNoScheduleCanBe) {
  // Only std::invalid_argument counts as a refusal; an exception of another type escapes the
  // lambda and fails the test.
  const auto refuses = [](const std::function<void()>& f, const char* says) {
    try {
      f();
      ADD_FAILURE() << "accepted: " << says;
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr(says));
    }
  };
  refuses([] { protocols::lightDark({0, 12, 1, 0, 0}, 48); }, "period");
  refuses([] { protocols::lightDark({24, 25, 1, 0, 0}, 48); }, "photoperiod");
  refuses([] { protocols::lightDark({24, 12, NAN, 0, 0}, 48); }, "numbers");
  refuses([] { protocols::lightDark(kLd, 0); }, "more than 0 hours");
  // A million hours at a period of a thousandth of an hour would be 1e9 cycles.
  refuses([] { protocols::lightDark({1e-3, 0.0005, 1, 0, 0}, 1e6); }, "million cycles");
  // Two pulses of 7 hours need 14, more than the 12-hour photoperiod holds.
  refuses([] { protocols::skeleton(kLd, 7, 48); }, "skeleton");
  refuses([] { protocols::phaseShift(kLd, 3, -1, 48); }, "day");
  refuses([] { protocols::shiftWork(kLd, 12, 0, 2, 0, 48); }, "work days");
  refuses(
      [] {
        // The base schedule is valid, so the refusal comes from the pulse, whose duration is 0.
        protocols::withPulses(protocols::lightDark(kLd, 48), {{1, 0, 1}});
      },
      "more than 0 hours");
}

}  // namespace
