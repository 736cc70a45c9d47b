// The parsers of each input file and the cutting of the interval into time spans.
#include "inputs/readers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;
using namespace inputs;
using V = std::vector<double>;

// Feeds short texts to the input parsers and checks the values, row shapes and error messages that
// come back. The failure helper turns a thrown runtime_error into its text and gives an empty
// string when nothing is thrown, so a message check fails if a parser accepts bad input; other
// exception types escape to the test framework. Tables of cases drive the light-dark, perturbation
// range and time span tests. The span test builds its records directly instead of parsing them.
template <class F>
std::string failure(F f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// Flattens the table row by row, which loses the row length; 0 1 / 12 0 becomes 0, 1, 12, 0.
V rowsOf(const context::Table& t) { return t.data(); }

TEST(Settings, TheKeysOfARun) {
  Settings s = parseSettings("maxStep=0.5\nrelt=1e-4\nabst=1e-6\nrefine=1\nsolver=ode45\n");
  EXPECT_EQ(s.run.maxStep, 0.5);
  EXPECT_EQ(s.run.relt, 1e-4);
  EXPECT_EQ(s.run.abst, 1e-6);
  EXPECT_EQ(s.run.refine, 1);
  EXPECT_EQ(s.run.ODESolver, "ode45");
  // A key that does not occur leaves its optional empty, so callers can tell "not given" from a
  // given value.
  EXPECT_FALSE(s.run.NMax.has_value());
  EXPECT_FALSE(s.envFile.has_value());
}

TEST(Settings, LineRules) {
  // Last line wins, other capitals or a blank before the key match nothing, values are kept
  // whole, a value that is not a number becomes NaN, an empty number value too.
  Settings s = parseSettings(
      "relt=1e-3\r\nrelt=1e-5\r\nSolver=ode45\n maxStep=1\nabst =1\nenvFile=a=b\nrefine=x\n\n"
      "NMax= 500\nmaxStep=\n");
  EXPECT_EQ(s.run.relt, 1e-5);
  EXPECT_FALSE(s.run.ODESolver.has_value());
  // The blank before the equals sign counts as part of the key, so "abst " is not abst.
  EXPECT_FALSE(s.run.abst.has_value());
  // The line is split at its first equals sign only; the second one belongs to the value.
  EXPECT_EQ(s.envFile, "a=b");
  EXPECT_TRUE(std::isnan(*s.run.refine));
  // The earlier " maxStep=1" does not match because of its leading blank, so this NaN comes from
  // the empty value on the last line.
  EXPECT_TRUE(std::isnan(*s.run.maxStep));
  // NMax is held as text, unlike relt or maxStep, and keeps the blank after the equals sign.
  EXPECT_EQ(s.run.NMax, " 500");
  Settings none = parseSettings("");
  EXPECT_FALSE(none.run.ODESolver || none.run.relt || none.envFile);
  // An unknown key is ignored, but a non-empty line without an equals sign is an error.
  EXPECT_THAT(failure([] { parseSettings("solver=ode45\nrelt\n"); }),
              HasSubstr("Settings.txt, line 2"));
}

TEST(Ops, WholeNumbersInAnyLayout) {
  EXPECT_EQ(parseOps("1 2 3\n10\n", "clock.ops"), (V{1, 2, 3, 10}));
  EXPECT_EQ(parseOps("5\n5", "clock.ops"), (V{5, 5}));
  EXPECT_EQ(parseOps("  \n", "clock.ops"), V{});
  EXPECT_EQ(parseOps("0 68 -1", "clock.ops"), (V{0, 68, -1}));  // not recognised, but allowed
  EXPECT_THAT(failure([] { parseOps("1\n2 2.5", "clock.ops"); }),
              HasSubstr("clock.ops, entry 3 (line 2): the field output code is \"2.5\", which is "
                        "not a whole number"));
  EXPECT_THAT(failure([] { parseOps("1 x", "clock.ops"); }), HasSubstr("entry 2"));
}

TEST(Numbers, LayoutDoesNotMatterAndTextEndsTheReading) {
  EXPECT_EQ(parseNumbers("1.069 0.2428 2.0"), parseNumbers("1.069\n0.2428\r\n2.0\n"));
  // Reading stops for good at the first word, so the 4 after it is not picked up.
  EXPECT_EQ(parseNumbers("1\n2\nstate three\n4\n"), (V{1, 2}));
  EXPECT_EQ(parseNumbers("-1e-3 +2.5E2"), (V{-1e-3, 250}));
  EXPECT_EQ(parseNumbers(""), V{});
}

// Here data is the expected table flattened row by row, and valueCount is the numbers per row less
// the leading time.
struct LightDarkCase {
  const char* text;
  double valueCount;
  std::size_t rows;
  V data;
};

TEST(LightDark, RowsAndValueCount) {
  // A row "0 1 0.5" has three numbers and so a valueCount of 2; a time alone gives 0, and a text
  // without any row gives -1. Lines without leading numbers, such as a heading, are skipped, and
  // text after the numbers of a row is dropped.
  const LightDarkCase cases[] = {
      {"0 1\n12 0\n24 1\n", 1, 3, {0, 1, 12, 0, 24, 1}},
      {"0 1 0.5\n12 0 0.25", 2, 2, {0, 1, 0.5, 12, 0, 0.25}},
      {"time light\n\n0 1\n\n12 0 this is dark\r\n", 1, 2, {0, 1, 12, 0}},
      {"0\n12\n", 0, 2, {0, 12}},
      {"", -1, 0, {}},
      {"no numbers\nat all\n", -1, 0, {}},
  };
  for (const auto& k : cases) {
    LightDark ld = parseLightDark(k.text);
    EXPECT_EQ(ld.valueCount, k.valueCount) << k.text;
    EXPECT_EQ(ld.table.rows(), k.rows) << k.text;
    EXPECT_EQ(rowsOf(ld.table), k.data) << k.text;
  }
  const std::string msg = failure([] { parseLightDark("0 1\n\n12 0 5\n"); });
  EXPECT_THAT(msg, HasSubstr("LD.txt, line 3: 3 numbers, but line 1 holds 2"));
}

TEST(Temperature, PairsInAnyLayout) {
  EXPECT_EQ(rowsOf(parseTemperature("0 20 12\n25\n")), (V{0, 20, 12, 25}));
  EXPECT_EQ(parseTemperature("0 20\n12 25\n\n\n\n").rows(), 2u);
  EXPECT_EQ(parseTemperature("\n").rows(), 0u);
  EXPECT_THAT(failure([] { parseTemperature("0 20\n12\n"); }),
              HasSubstr("Temp.txt, pair 2 (line 2) is cut short"));
  // A word is an error here, whereas parseNumbers quietly ends at one.
  EXPECT_THAT(failure([] { parseTemperature("0 20\n12 warm\n"); }),
              HasSubstr("Temp.txt, pair 2 (line 2): the field temperature is \"warm\""));
}

TEST(Vern, LinesWithTheirEnds) {
  using S = std::vector<std::string>;
  EXPECT_EQ(parseVern("first\nsecond\n"), (S{"first\n", "second\n"}));
  EXPECT_EQ(parseVern("a\r\n\nlast"), (S{"a\r\n", "\n", "last"}));
  EXPECT_EQ(parseVern(""), S{});
}

TEST(ParamPerturbations, RecordsInFileOrderAndDistinctNumbers) {
  auto recs = parseParamPerturbations("7 10 20 2 f\n3 0 -1 0.5 a\n7 5 6 1 +\n", "m.pmpt", 103);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].param, 7);
  EXPECT_EQ(recs[0].on, 10);
  EXPECT_EQ(recs[0].off, 20);
  EXPECT_EQ(recs[0].size, 2);
  EXPECT_EQ(recs[0].type, 'f');
  EXPECT_EQ(recs[1].param, 3);
  EXPECT_EQ(recs[1].type, 'a');
  EXPECT_EQ(recs[2].type, '+');
  // The result is sorted and free of duplicates: records for 7, 3 and 7 give 3, 7.
  EXPECT_EQ(perturbedParams(recs), (V{3, 7}));
  EXPECT_EQ(perturbedParams({}), V{});
  EXPECT_TRUE(parseParamPerturbations("", "m.pmpt", 103).empty());
}

TEST(Perturbations, NumbersOutsideTheirVectorAreRefused) {
  // With 103 parameters the valid numbers are 1 to 103, so 0 and 104 are the nearest refused ones.
  // The twenty-digit number must be reported as out of range and not wrap into a valid index, and
  // 2.5 is refused as not whole.
  const std::pair<const char*, const char*> pmpt[] = {
      {"1 0 1 1 a\n104 0 1 1 a",
       "m.pmpt, record 2 (line 2): parameter number 104 is outside "
       "the parameter vector of Params.txt, which holds parameters 1 "
       "to 103."},
      {"0 0 1 1 a", "parameter number 0 is outside"},
      {"-3 0 1 1 a", "parameter number -3 is outside"},
      {"99999999999999999999 0 1 1 a", "parameter number 1e+20 is outside"},
      {"2.5 0 1 1 a", "record 1 (line 1): the field param_no is \"2.5\", which is not a whole"},
      {"1 0 1 1", "cut short"},
      {"1 0 x 1 a", "t_off is \"x\""},
  };
  for (auto [text, part] : pmpt) {
    EXPECT_THAT(failure([&] { parseParamPerturbations(text, "m.pmpt", 103); }), HasSubstr(part));
  }
  // An empty vector gets its own wording, as a range "1 to 0" would make no sense.
  EXPECT_THAT(failure([] { parseParamPerturbations("1 0 1 1 a", "m.pmpt", 0); }),
              HasSubstr("which holds no parameters"));
  EXPECT_THAT(failure([] { parseStatePerturbations("3 1 1 a\n\n24 1 1 a", "m.stpt", 23); }),
              HasSubstr("m.stpt, record 2 (line 3): state number 24 is outside the state "
                        "vector, which holds states 1 to 23."));
  // 23 is the highest state accepted when the vector holds 23.
  auto recs = parseStatePerturbations("23 24 0.5 f\n1 0 -2 a\n", "m.stpt", 23);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].state, 23);
  EXPECT_EQ(recs[0].time, 24);
  EXPECT_EQ(recs[0].size, 0.5);
  EXPECT_EQ(recs[0].type, 'f');
  EXPECT_EQ(recs[1].type, 'a');
}

TEST(ByteOrderMark, IsSkippedWhereItWouldHideTheFirstKeyOrNumber) {
  const std::string bom = "\xEF\xBB\xBF";
  EXPECT_EQ(parseSettings(bom + "solver=ode45\n").run.ODESolver, "ode45");
  EXPECT_EQ(parseNumbers(bom + "1 2"), (V{1, 2}));
  EXPECT_EQ(parseOps(bom + "1 2", "m.ops"), (V{1, 2}));
  EXPECT_EQ(parseLightDark(bom + "0 1\n").table.rows(), 1u);
  EXPECT_EQ(parseTemperature(bom + "0 1\n").rows(), 1u);
  EXPECT_EQ(parseStatePerturbations(bom + "1 0 1 a", "m.stpt", 23).size(), 1u);
  EXPECT_EQ(parseVern(bom + "x"), std::vector<std::string>{bom + "x"});  // carried unchanged
}

struct SpanCase {
  V times;
  Timespans spans;
};

// Times are taken in file order and not sorted, so 30, 10 gives a span running from 30 back to 10.
// A time equal to the current start adds no empty span: 10, 10, 30 gives 0-10, 10-30 and 30-48. A
// closing span to 48 is added only while the last time lies below 48, so 10, 60 ends at 60. A
// first time of 0 or -5 becomes the start itself.
TEST(Timespans, CutAtTheStatePerturbationTimes) {
  const SpanCase cases[] = {
      {{}, {{0, 48}}},
      {{5, 30}, {{0, 5}, {5, 30}, {30, 48}}},
      {{0, 30}, {{0, 30}, {30, 48}}},
      {{10, 10, 30}, {{0, 10}, {10, 30}, {30, 48}}},
      {{48}, {{0, 48}}},
      {{10, 60}, {{0, 10}, {10, 60}}},
      {{30, 10}, {{0, 30}, {30, 10}, {10, 48}}},
      {{-5}, {{-5, 48}}},
      {{0}, {{0, 48}}},
  };
  for (const auto& k : cases) {
    std::vector<context::StatePerturbation> recs;
    // Only the time varies; the state, size and type are fixed fillers.
    for (double t : k.times) recs.push_back({1, t, 1, 'a'});
    EXPECT_EQ(cutTimespans(recs, 48), k.spans) << ::testing::PrintToString(k.times);
  }
}

}  // namespace
