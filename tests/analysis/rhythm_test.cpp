// Rhythm measures of sampled series whose period, amplitude, phase and damping are known.
#include "analysis/rhythm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <optional>
#include <random>

#include "analysis/cosinor.h"
#include "analysis/run_rhythm.h"
#include "support/test_support.h"

using namespace analysis;
using ::testing::HasSubstr;
using ::testing::Not;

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

// A cosine of amplitude 1 and period 24 h peaking at ZT 5, sampled every 0.1 h for 10 days with
// white noise, under LD 12:12 from 0 h: each seed's period and peak ZT within the bounds, and
// entrainment where the noise allows telling it.
TEST(Rhythm, NoisyCosinePeriodAndPhaseForEverySeed) {
  struct Case {
    double sd, periodTol, ztTol;
    bool entrained;  // asserted to be judged and true
  };
  // Measured (largest errors over the 8 seeds): sd 0.001 period 2.1e-4 h, ZT 1.6e-3 h; sd 0.01
  // 2.1e-3 h, 0.016 h; sd 0.1 0.021 h, 0.16 h.
  const Case cases[] = {
      {0.001, 0.001, 0.01, true}, {0.01, 0.01, 0.05, false}, {0.1, 0.05, 0.3, false}};
  for (const Case& c : cases) {
    for (unsigned seed = 1; seed <= 8; ++seed) {
      std::mt19937 gen(seed);
      std::normal_distribution<double> noise(0, c.sd);
      std::vector<double> t, v, light;
      for (int k = 0; k <= 2400; ++k) {
        t.push_back(0.1 * k);
        v.push_back(std::cos(2 * std::numbers::pi * (t.back() - 5) / 24) + noise(gen));
        light.push_back(std::fmod(t.back() + 1e-9, 24) < 12 ? 1 : 0);
      }
      const LightTimes lt = findLightsOn(t, light);
      ASSERT_TRUE(lt.period.has_value());
      RhythmOptions o;
      o.schedulePeriod = lt.period;
      o.lightsOn = lt.zt0;
      const Rhythm r = measureRhythm(t, v, o);
      ASSERT_EQ(r.kind, Rhythm::Kind::Oscillating) << r.verdict;
      const std::string what = "sd " + std::to_string(c.sd) + " seed " + std::to_string(seed);
      EXPECT_NEAR(r.period, 24, c.periodTol) << what << ": " << r.verdict;
      EXPECT_NEAR(r.phase, 5, c.ztTol) << what << ": " << r.verdict;
      EXPECT_NE(r.method, PeriodEstimate::Method::PeakToPeak) << what << ": " << r.verdict;
      EXPECT_LE(std::abs(r.period - 24), 4 * r.periodSE) << what << ": " << r.verdict;
      if (c.entrained) {
        EXPECT_EQ(r.entrained, true) << what << ": " << r.verdict;
      }
      // Never "not entrained": entrained, or not judged because of the noise.
      EXPECT_NE(r.entrained, false) << what << ": " << r.verdict;
      if (!r.entrained) {
        EXPECT_THAT(r.verdict, HasSubstr("noise")) << what;
      }
    }
  }
}

TEST(Rhythm, CosineFitFindsAFreePeriodAndItsError) {
  // Noise-free: the period to the search's 1e-10; a second harmonic does not pull it.
  std::vector<double> t, v;
  for (double s = 0; s <= 150; s += 0.13) {
    t.push_back(s);
    v.push_back(2 + std::cos(2 * std::numbers::pi * s / 23.3) +
                0.4 * std::sin(4 * std::numbers::pi * s / 23.3));
  }
  const PeriodFit f = fitPeriod(t, v, 15, 30, 3);
  EXPECT_NEAR(f.period, 23.3, 1e-8);
  EXPECT_TRUE(f.interior);
  EXPECT_LT(f.se, 1e-8);
  // With noise of sd 0.05 over 50 seeds, the stated error covers about two thirds of the
  // errors (a standard error), neither far more nor far fewer.
  int inside = 0;
  for (unsigned seed = 1; seed <= 50; ++seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> noise(0, 0.05);
    std::vector<double> w = v;
    for (double& x : w) x += noise(gen);
    const PeriodFit g = fitPeriod(t, w, 15, 30, 3);
    inside += std::abs(g.period - 23.3) <= g.se ? 1 : 0;
  }
  EXPECT_GT(inside, 25);
  EXPECT_LT(inside, 43);
}

TEST(Rhythm, ALastRiseThatNeverFallsIsNoPeak) {
  // The run ends 0.4 h after a crest (it falls by 0.05 % of the range), and every cycle has a
  // shoulder early in the rise.
  const double w = 2 * std::numbers::pi / 24;
  std::vector<double> t, v;
  for (double s = 0; s <= 24 * 9 + 7.4; s += 0.1) {
    t.push_back(s);
    v.push_back(std::cos(w * (s - 7)) + 0.03 * std::exp(-std::pow(std::fmod(s, 24) - 1, 2)));
  }
  const Extrema e = findExtrema(t, v, 0.4);
  ASSERT_FALSE(e.peaks.empty());
  EXPECT_NEAR(e.peaks.back().time, 24 * 8 + 7, 0.05);
  EXPECT_EQ(e.peaks.size(), 9u);
  RhythmOptions o;
  o.schedulePeriod = 24;
  const Rhythm r = measureRhythm(t, v, o);
  EXPECT_NEAR(r.phase, 7, 0.05) << r.verdict;
  EXPECT_NEAR(r.period, 24, 1e-3) << r.verdict;
}

TEST(Rhythm, ADampedRhythmsLateCyclesStillCount) {
  // Amplitude e^(-t/60): the last cycle swings by under a fifth of the range of the run's last
  // third, but by more than a fifth of that of the two cycles before it.
  const Series s = sample(
      [](double t) { return 2 + std::exp(-t / 60) * std::cos(2 * std::numbers::pi * t / 24); },
      24 * 16);
  const Rhythm r = measureRhythm(s.t, s.v);
  ASSERT_EQ(r.kind, Rhythm::Kind::Oscillating) << r.verdict;
  ASSERT_FALSE(r.extrema.peaks.empty());
  // The crest of e^(-t/tau) cos(w t) comes atan(1 / (w tau)) / w before the cosine's.
  const double w = 2 * std::numbers::pi / 24;
  EXPECT_NEAR(r.extrema.peaks.back().time, 24 * 15 - std::atan(1 / (w * 60)) / w, 0.01);
  EXPECT_EQ(r.extrema.peaks.size(), 15u);
  EXPECT_NEAR(r.damping, std::exp(-24.0 / 60), 5e-3);
}

TEST(Rhythm, ASixDecimalSmallRhythmKeepsItsPhase) {
  // Amplitude 1e-4 around 0.5 written with six decimals (steps of 1 % of the amplitude), as a
  // solver's rows fall; the peak at ZT 5.
  const double w = 2 * std::numbers::pi / 24;
  Series s = sample([&](double t) { return 0.5 + 1e-4 * std::cos(w * (t - 5)); }, 240);
  for (double& x : s.v) x = std::round(x * 1e6) / 1e6;
  RhythmOptions o;
  o.schedulePeriod = 24;
  o.lightsOn = 0;
  const Rhythm r = measureRhythm(s.t, s.v, o);
  ASSERT_EQ(r.kind, Rhythm::Kind::Oscillating) << r.verdict;
  EXPECT_NEAR(r.phase, 5, 0.05) << r.verdict;
  EXPECT_NEAR(r.period, 24, 0.01) << r.verdict;
  EXPECT_EQ(r.entrained, true) << r.verdict;
}

TEST(Rhythm, EntrainedOnlyWhenEveryOneOfTheLastCyclesMatches) {
  // A rhythm at 24.3 h whose last cycle runs at the schedule's 24 h, one at 24.3 h throughout,
  // one that repeats only every three cycles (an amplitude that comes back every 72 h), and
  // one at 24 h.
  struct Case {
    const char* name;
    double (*g)(double);
    std::optional<bool> entrained;
    int repeats;
  };
  const Case cases[] = {
      {"24.3 h but the last cycle",
       [](double t) {
         const double t1 = 24 * 16 - 30;
         return std::cos(2 * std::numbers::pi * (t < t1 ? t / 24.3 : t1 / 24.3 + (t - t1) / 24));
       },
       false, 0},
      {"24.3 h", [](double t) { return std::cos(2 * std::numbers::pi * t / 24.3); }, false, 0},
      {"72 h",
       [](double t) {
         return std::cos(2 * std::numbers::pi * t / 24) *
                (1 + 0.5 * std::cos(2 * std::numbers::pi * t / 72));
       },
       false, 3},
      {"24 h", [](double t) { return std::cos(2 * std::numbers::pi * t / 24); }, true, 1},
  };
  for (const Case& c : cases) {
    const Series s = sample(c.g, 24 * 16);
    RhythmOptions o;
    o.schedulePeriod = 24;
    o.lightsOn = 0;
    const Rhythm r = measureRhythm(s.t, s.v, o);
    EXPECT_EQ(r.entrained, c.entrained) << c.name << ": " << r.verdict;
    EXPECT_EQ(r.repeatCycles, c.repeats) << c.name << ": " << r.verdict;
    if (c.repeats > 1) {
      EXPECT_EQ(r.period, 72) << c.name;
      EXPECT_EQ(r.method, PeriodEstimate::Method::Repetition) << c.name;
      EXPECT_THAT(r.verdict, HasSubstr("repeats every 72 h: 3 schedule cycles")) << c.name;
    }
  }
}

TEST(Rhythm, ScheduleBasePeriodAndLastIrregularEvent) {
  struct Case {
    const char* name;
    double (*light)(double);
    std::optional<double> period, lastIrregular;
    double zt0;
  };
  const Case cases[] = {
      {"LD 12:12", [](double t) { return std::fmod(t, 24) < 12 ? 1.0 : 0.0; }, 24, {}, 24},
      {"a pulse at 62.5 h",
       [](double t) { return std::fmod(t, 24) < 12 || (t >= 62.5 && t < 63.5) ? 1.0 : 0.0; }, 24,
       63.5, 72},
      {"a pulse in the first cycle",
       [](double t) { return std::fmod(t, 24) < 12 || (t >= 14.5 && t < 15.5) ? 1.0 : 0.0; }, 24,
       15.5, 24},
      {"delayed by 6 h at 120 h",
       [](double t) {
         const double s = t < 120 ? t : t - 6;
         return std::fmod(s, 24) < 12 ? 1.0 : 0.0;
       },
       24, 138, 150},
      {"two pulses a day (skeleton)",
       [](double t) {
         const double s = std::fmod(t, 24);
         return s < 1 || (s >= 11 && s < 12) ? 1.0 : 0.0;
       },
       24,
       {},
       11},
      {"one pulse in darkness", [](double t) { return t >= 30 && t < 31 ? 1.0 : 0.0; }, {}, {}, 0},
  };
  for (const Case& c : cases) {
    std::vector<double> t, light;
    for (double s = 0; s <= 240 + 1e-9; s += 0.25) {
      t.push_back(s);
      light.push_back(c.light(s + 1e-9));
    }
    const LightTimes lt = findLightsOn(t, light);
    ASSERT_EQ(lt.period.has_value(), c.period.has_value()) << c.name;
    if (!c.period) continue;
    EXPECT_NEAR(*lt.period, *c.period, 1e-9) << c.name;
    ASSERT_EQ(lt.lastIrregular.has_value(), c.lastIrregular.has_value()) << c.name;
    if (c.lastIrregular) {
      EXPECT_NEAR(*lt.lastIrregular, *c.lastIrregular, 1e-9) << c.name;
    }
    EXPECT_NEAR(lt.zt0, c.zt0, 1e-9) << c.name;
  }
}

TEST(Rhythm, AFinishedRunThatStoppedEarlySaysSo) {
  test_support::TempDir dir;
  std::string time, data;
  for (int k = 0; k <= 1200; ++k) {
    const double t = 0.1 * k;
    time += std::to_string(t) + "\n";
    data += std::to_string(2 + std::cos(2 * std::numbers::pi * t / 24)) + "\t\n";
  }
  dir.write("Time.txt", time);
  dir.write("Data.txt", data);
  EXPECT_THAT(rhythmTableTsv(measureRun(dir.path())), Not(HasSubstr("stopped early")));
  dir.write("ReturnMsg.txt",
            "The run stopped early at t = 120 h, in time span 1 of 1: the memory budget.\n");
  const std::string table = rhythmTableTsv(measureRun(dir.path()));
  EXPECT_THAT(table.substr(0, table.find('\n')),
              HasSubstr("# the run stopped early, so these measures end at its last recorded "
                        "time, 120 h (ReturnMsg.txt: The run stopped early at t = 120 h"));
  EXPECT_THAT(table, HasSubstr("1\t-\t-\toscillating\t24.0000"));
}

}  // namespace

namespace {

TEST(Rhythm, AVantikRunFolderIsReadFromItsCsvAndRecord) {
  test_support::TempDir dir;
  std::string csv = "time,light,clock_a,flat\n";
  for (int k = 0; k <= 1200; ++k) {
    const double t = 0.1 * k;
    char row[96];
    std::snprintf(row, sizeof row, "%.17g,NaN,%.17g,1\n", t,
                  2 + std::cos(2 * std::numbers::pi * t / 24));
    csv += row;
  }
  dir.write("run.csv", csv);
  dir.write("run.json",
            "{\n  \"status\": \"early-stop\",\n  \"message\": \"The run stopped early at t = 120 "
            "h: \\\"budget\\\".\",\n  \"warnings\": [\"past \\\"LD\\\"\", \"second\"]\n}\n");
  const RunRhythm r = measureRun(dir.path());
  EXPECT_EQ(r.names, (std::vector<std::string>{"clock_a", "flat"}));
  EXPECT_EQ(r.warnings, (std::vector<std::string>{"past \"LD\"", "second"}));
  EXPECT_FALSE(r.light.period.has_value());
  ASSERT_EQ(r.columns.size(), 2u);
  EXPECT_NEAR(r.columns[0].period, 24, 1e-6);
  const std::string table = rhythmTableTsv(r);
  EXPECT_THAT(table, HasSubstr("# warning (run.json): past \"LD\"\n"));
  EXPECT_THAT(table, HasSubstr("# the run stopped early"));
  EXPECT_THAT(table, HasSubstr("\n1\tclock_a\t-\toscillating\t24.0000"));
  const std::string tidy = rhythmCsv(r);
  EXPECT_EQ(tidy.find('#'), std::string::npos);
  EXPECT_THAT(tidy, HasSubstr("\n1,clock_a,NaN,oscillating,24"));
  EXPECT_THAT(tidy, HasSubstr("\n2,flat,NaN,steady,NaN,"));

  struct Bad {
    const char* csv;
    const char* words;
  };
  for (const Bad& b : {Bad{"t,light,a\n0,0,1\n", "line 1: the header must start with time,light"},
                       Bad{"time,light,a\n0,0,1\n1,0\n", "line 3: 2 fields where the header has 3"},
                       Bad{"time,light,a\n0,0,1\n1,0,x1\n", "line 3, field 3 (a): \"x1\" is not"},
                       Bad{"time,light,a\n0,0,1\nNaN,0,1\n", "line 3, field 1 (time)"},
                       Bad{"time,light,a\n1,0,1\n0,0,1\n", "line 3: the times go back"}}) {
    dir.write("run.csv", b.csv);
    try {
      measureRun(dir.path());
      ADD_FAILURE() << b.csv;
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr("run.csv, line ")) << b.csv;
      EXPECT_THAT(e.what(), HasSubstr(b.words)) << b.csv;
    }
  }
}

}  // namespace

namespace {

// The autocorrelation's estimate of a waveform with harmonics, sampled unevenly, pinned to the
// bit: the lags it sums are a computation's order of operations, and a change that alters one
// sum moves the estimate in its last digits, which the tests of accuracy cannot see.
TEST(Rhythm, AutocorrelationEstimateIsPinnedToTheBit) {
  const double w = 2 * std::numbers::pi / 24.7;
  const Series s = sample(
      [&](double t) {
        return 1.5 + 0.7 * std::cos(w * (t - 7)) + 0.2 * std::cos(2 * w * (t - 3)) +
               0.1 * std::sin(3 * w * t) * std::exp(-t / 300);
      },
      24 * 14);
  const Rhythm r = measureRhythm(s.t, s.v, RhythmOptions{});
  ASSERT_EQ(r.kind, Rhythm::Kind::Oscillating) << r.verdict;
  const PeriodEstimate* acf = nullptr;
  for (const auto& e : r.estimates)
    if (e.method == PeriodEstimate::Method::Autocorrelation) acf = &e;
  ASSERT_NE(acf, nullptr);
  EXPECT_EQ(acf->period, 0x1.8b3307f7b98b9p+4);
  EXPECT_EQ(acf->se, 0x1.dbf886b3c112bp-11);
}

}  // namespace
