// Rhythm measures of sampled series whose period, amplitude, phase and damping are known.
#include "analysis/rhythm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace analysis;
using ::testing::HasSubstr;

namespace {

struct Series {
  std::vector<double> t, v;
};

// Samples g at uneven steps (0.2 h to 0.35 h), as a solver's output points fall.
template <class G>
Series sample(G g, double tEnd) {
  Series s;
  for (double t = 0; t <= tEnd; t += 0.2 + 0.15 * std::abs(std::sin(3.7 * t))) {
    s.t.push_back(t);
    s.v.push_back(g(t));
  }
  return s;
}

TEST(Rhythm, ParabolaVertexIsExactOnAParabola) {
  const auto p = [](double t) { return 3 - 2 * (t - 1.37) * (t - 1.37); };
  for (const auto& [a, b, c] : {std::array{1.0, 1.5, 1.6}, {1.2, 1.3, 2.0}, {0.5, 1.4, 1.45}}) {
    const Extremum e = parabolaVertex(a, p(a), b, p(b), c, p(c));
    EXPECT_NEAR(e.time, 1.37, 1e-12);
    EXPECT_NEAR(e.value, 3, 1e-12);
  }
}

TEST(Rhythm, PeriodMeanAmplitudePhaseAndEntrainmentOfASinusoid) {
  const double w = 2 * std::numbers::pi / 24;
  // A peak at ZT 5 when lights come on at 2 h, with a secondary hump that must not count.
  const Series s = sample(
      [&](double t) {
        return 1.5 + 0.7 * std::cos(w * (t - 7)) + 0.05 * std::cos(3 * w * (t - 7));
      },
      24 * 12);
  RhythmOptions o;
  o.schedulePeriod = 24;
  o.lightsOn = 2;
  const Rhythm r = measureRhythm(s.t, s.v, o);
  ASSERT_EQ(r.kind, Rhythm::Kind::Oscillating) << r.verdict;
  EXPECT_NEAR(r.period, 24, 1e-3);
  EXPECT_LT(r.periodSpread, 1e-2);
  EXPECT_NEAR(r.mean, 1.5, 1e-3);
  EXPECT_NEAR(r.damping, 1, 1e-3);
  ASSERT_FALSE(r.peakZT.empty());
  EXPECT_NEAR(r.peakZT.back(), 5, 1e-2);
  EXPECT_EQ(r.entrained, true);
  EXPECT_THAT(r.verdict, HasSubstr("entrained to the 24 h"));

  o.schedulePeriod = 24.5;  // the same rhythm against a schedule it does not follow
  EXPECT_EQ(measureRhythm(s.t, s.v, o).entrained, false);
  // Without a schedule: a period, no ZT, and the verdict says so.
  const Rhythm free = measureRhythm(s.t, s.v);
  EXPECT_TRUE(free.peakZT.empty());
  EXPECT_FALSE(free.entrained.has_value());
  EXPECT_THAT(free.verdict, HasSubstr("no light schedule"));
}

TEST(Rhythm, AmplitudeAndDampingOfADampedOscillation) {
  const double T = 23.7, tau = 60;
  const Series s = sample(
      [&](double t) { return 2 + std::exp(-t / tau) * std::cos(2 * std::numbers::pi * t / T); },
      8 * T);
  const Rhythm r = measureRhythm(s.t, s.v);
  ASSERT_EQ(r.kind, Rhythm::Kind::Oscillating) << r.verdict;
  EXPECT_NEAR(r.period, T, 1e-2);
  EXPECT_NEAR(r.damping, std::exp(-T / tau), 5e-3);
  EXPECT_THAT(r.verdict, HasSubstr("damped"));
}

TEST(Rhythm, SeriesWithoutARhythmSaySoAndGiveNoNumbers) {
  struct Case {
    const char* name;
    double (*g)(double);
    Rhythm::Kind kind;
    const char* words;
  };
  const Case cases[] = {
      {"constant", [](double) { return 0.3; }, Rhythm::Kind::SteadyState, "steady state"},
      {"settling", [](double t) { return 1 + std::exp(-t / 3); }, Rhythm::Kind::SteadyState,
       "steady state"},
      {"damped out", [](double t) { return 1 + std::exp(-t / 4) * std::cos(t); },
       Rhythm::Kind::SteadyState, "damped out"},
      {"ramp", [](double t) { return 0.01 * t; }, Rhythm::Kind::NoRhythm, "no rhythm"},
      {"one hump", [](double t) { return std::exp(-(t - 200) * (t - 200) / 20); },
       Rhythm::Kind::NoRhythm, "1 peak"},
  };
  for (const Case& c : cases) {
    const Series s = sample(c.g, 240);
    const Rhythm r = measureRhythm(s.t, s.v);
    EXPECT_EQ(r.kind, c.kind) << c.name << ": " << r.verdict;
    EXPECT_THAT(r.verdict, HasSubstr(c.words)) << c.name;
    EXPECT_TRUE(std::isnan(r.period) && std::isnan(r.amplitude)) << c.name;
  }
  const double two[] = {0, 1};
  EXPECT_EQ(measureRhythm(two, two).kind, Rhythm::Kind::TooShort);
}

TEST(Rhythm, LightsOnOfARecordedSchedule) {
  std::vector<double> t, light;
  for (double s = 0; s <= 100; s += 0.5) {
    t.push_back(s);
    light.push_back(std::fmod(s + 6, 24) < 12 ? 1 : 0);  // on at 18, 42, 66, 90
  }
  const LightTimes lt = findLightsOn(t, light);
  ASSERT_EQ(lt.lightsOn.size(), 4u);
  EXPECT_EQ(lt.lightsOn[0], 18);
  EXPECT_NEAR(*lt.period, 24, 1e-12);
  const std::vector<double> dark(t.size(), 0);
  EXPECT_FALSE(findLightsOn(t, dark).period.has_value());
}

}  // namespace
