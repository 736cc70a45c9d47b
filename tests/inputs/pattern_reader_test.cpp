// The tokenizer: number grammar, record patterns, settings lines and line splitting.
#include "inputs/pattern_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "inputs/steps.h"

namespace {

using ::testing::HasSubstr;
using namespace inputs;

/// Runs f and returns the message it fails with, or "" when it does not fail.
template <class F>
std::string failure(F f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(NumberGrammar, LongestDecimalPrefix) {
  const std::pair<const char*, std::size_t> cases[] = {
      {"1", 1},   {"-1.5e3x", 6}, {"+.5", 3}, {".", 0},    {"-", 0},     {"1e", 1},
      {"1e+", 1}, {"1.e5", 4},    {"e5", 0},  {"abc", 0},  {"1.2.3", 3}, {"", 0},
      {"5.", 2},  {"-.e1", 0},    {"007", 3}, {"1E-2", 4}, {"inf", 0},   {"0x1p3", 1},
  };
  for (auto [text, length] : cases) EXPECT_EQ(numberLength(text), length) << text;
}

TEST(NumberGrammar, TextToNumber) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<const char*, double> cases[] = {
      {"1e-6", 1e-6}, {" 0.5 \r", 0.5}, {"+3", 3},     {"-2.5E+2", -250}, {"240", 240},
      {"1e400", inf}, {"-1e400", -inf}, {"1e-400", 0}, {".25", 0.25},     {"0.1", 0.1},
  };
  for (auto [text, value] : cases) EXPECT_EQ(textToNumber(text), value) << text;
  for (const char* text : {"x", "", " ", "1.5x", "inf", "nan", "0x10", "1 2", "1e", "--1", "."}) {
    EXPECT_TRUE(std::isnan(textToNumber(text))) << text;
  }
}

TEST(ShowText, EscapesAndCuts) {
  EXPECT_EQ(showText("ab"), "\"ab\"");
  EXPECT_EQ(showText(std::string("a\0\x7f\xff\"", 5)), "\"a\\x00\\x7F\\xFF\\x22\"");
  EXPECT_EQ(showText(std::string(50, 'x')), "\"" + std::string(40, 'x') + "...\"");
}

const RecordFormat kStpt{"%d %f %f %c", {"state_no", "t_on", "pet_size", "pet_type"}, "record"};

TEST(ReadRecords, FieldsSeparatedByAnyWhiteSpace) {
  Records r = readRecords("3 24 0.5 f\n\n  7\t-1e1\n+2 x\r\n1 0 0 a", "m.stpt", kStpt);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r.columns[0].numbers, (std::vector<double>{3, 7, 1}));
  EXPECT_EQ(r.columns[1].numbers, (std::vector<double>{24, -10, 0}));
  EXPECT_EQ(r.columns[2].numbers, (std::vector<double>{0.5, 2, 0}));
  EXPECT_EQ(r.columns[3].characters, "fxa");
  EXPECT_EQ(r.lines, (std::vector<std::size_t>{1, 3, 5}));
  EXPECT_EQ(readRecords(" \n\t\r\n", "m.stpt", kStpt).size(), 0u);
  EXPECT_EQ(readRecords("", "m.stpt", kStpt).size(), 0u);
}

TEST(ReadRecords, MalformedRecordsNameFileRecordLineAndField) {
  const std::pair<const char*, std::vector<const char*>> cases[] = {
      {"1 2 3 a\n2 5",
       {"m.stpt, record 2 (line 2) is cut short", "2 of its 4", "pet_size, pet_type"}},
      {"1 2 3", {"record 1", "cut short", "missing: pet_type"}},
      {"1 2 3\n\n", {"record 1 (line 1) is cut short"}},
      {"1\n2\n", {"record 1 (line 1) is cut short", "missing: pet_size, pet_type"}},
      {"1 2 3 a\n\n1 x 3 a", {"record 2 (line 3)", "t_on is \"x\"", "not a number"}},
      {"1 2 3e 3", {"record 1 (line 1)", "pet_size is \"3e\"", "not a number"}},
      {"1.5 2 3 a", {"state_no is \"1.5\"", "not a whole number"}},
      {"1 2 3 add", {"pet_type is \"add\"", "must be one character"}},
      {"1 2 1e999 a", {"pet_size is \"1e999\"", "too large"}},
      {"1e999 2 3 a", {"state_no", "not a whole number"}},
      {"\x01\x02 2 3 a", {"state_no is \"\\x01\\x02\"", "not a number"}},
      {"1,2 3 a", {"\"1,2\"", "not a number"}},
  };
  for (const auto& [text, parts] : cases) {
    const std::string msg = failure([&] { readRecords(text, "m.stpt", kStpt); });
    ASSERT_FALSE(msg.empty()) << text;
    EXPECT_THAT(msg, HasSubstr("m.stpt"));
    for (const char* p : parts) EXPECT_THAT(msg, HasSubstr(p)) << text;
  }
  // Whole numbers may be written with a fraction or an exponent that keeps them whole.
  EXPECT_EQ(readRecords("3.0 1 1 a 2e0 1 1 a", "m.stpt", kStpt).columns[0].numbers,
            (std::vector<double>{3, 2}));
}

TEST(ReadKeyValueLines, KeysValuesAndLineRules) {
  KeyValueLines kv =
      readKeyValueLines("solver=ode45\r\n\n   \n relt=1\nenvFile=a=b\nNMax=\nlast=x", "S.txt");
  EXPECT_EQ(kv.keys, (std::vector<std::string>{"solver", " relt", "envFile", "NMax", "last"}));
  EXPECT_EQ(kv.values, (std::vector<std::string>{"ode45", "1", "a=b", "", "x"}));
  EXPECT_EQ(kv.lines, (std::vector<std::size_t>{1, 4, 5, 6, 7}));
  EXPECT_EQ(readKeyValueLines("", "S.txt").keys.size(), 0u);
  const std::string msg = failure([] { readKeyValueLines("a=1\n\nrelt 1e-6\n", "S.txt"); });
  EXPECT_THAT(msg, HasSubstr("S.txt, line 3"));
  EXPECT_THAT(msg, HasSubstr("\"relt 1e-6\" has no \"=\""));
}

TEST(ReadNumbers, StopAtTheFirstText) {
  EXPECT_EQ(readNumbersUntilText("1 2\n3 x 4"), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(readNumbersUntilText("1.5abc 2"), (std::vector<double>{1.5}));
  EXPECT_EQ(readNumbersUntilText(" \n"), (std::vector<double>{}));
  std::vector<double> out{9};
  readLeadingNumbers("0 1 # light on", out);
  EXPECT_EQ(out, (std::vector<double>{9, 0, 1}));
}

TEST(SplitLines, WithAndWithoutEnds) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(splitLines("a\n\nb", true), (V{"a\n", "\n", "b"}));
  EXPECT_EQ(splitLines("a\r\nb\n", false), (V{"a\r", "b"}));
  EXPECT_EQ(splitLines("", true), V{});
}

}  // namespace
