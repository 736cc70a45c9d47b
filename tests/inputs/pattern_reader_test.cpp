// The tokenizer: number grammar, record patterns, settings lines and line splitting.
#include "inputs/pattern_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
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
  // Just std::runtime_error and types derived from it become text here. An exception of another
  // type escapes and fails the calling test, so these tests also pin the exception type the
  // readers throw.
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(NumberGrammar, LongestDecimalPrefix) {
  // An exponent counts only when digits follow it: "1e+" has length 1, while "1.e5" has length 4
  // because digits after the point are optional. A sign or point with no digit gives 0, and
  // "0x1p3" gives 1, just its leading zero.
  const std::pair<const char*, std::size_t> cases[] = {
      {"1", 1},   {"-1.5e3x", 6}, {"+.5", 3}, {".", 0},    {"-", 0},     {"1e", 1},
      {"1e+", 1}, {"1.e5", 4},    {"e5", 0},  {"abc", 0},  {"1.2.3", 3}, {"", 0},
      {"5.", 2},  {"-.e1", 0},    {"007", 3}, {"1E-2", 4}, {"inf", 0},   {"0x1p3", 1},
  };
  for (auto [text, length] : cases) EXPECT_EQ(numberLength(text), length) << text;
}

TEST(NumberGrammar, TextToNumber) {
  const double inf = std::numeric_limits<double>::infinity();
  // Values are compared exactly, so the conversion must round as the compiler does for the same
  // literal. White space around the number is accepted, overflow gives a signed infinity and
  // underflow gives 0.
  const std::pair<const char*, double> cases[] = {
      {"1e-6", 1e-6}, {" 0.5 \r", 0.5}, {"+3", 3},     {"-2.5E+2", -250}, {"240", 240},
      {"1e400", inf}, {"-1e400", -inf}, {"1e-400", 0}, {".25", 0.25},     {"0.1", 0.1},
  };
  for (auto [text, value] : cases) EXPECT_EQ(textToNumber(text), value) << text;
  // Unlike numberLength, textToNumber needs the whole text to be one number, so "1.5x" and "1 2"
  // give NaN instead of their leading part. The word "inf" is refused too, although "1e400" yields
  // infinity.
  for (const char* text : {"x", "", " ", "1.5x", "inf", "nan", "0x10", "1 2", "1e", "--1", "."}) {
    EXPECT_TRUE(std::isnan(textToNumber(text))) << text;
  }
}

TEST(ShowText, EscapesAndCuts) {
  EXPECT_EQ(showText("ab"), "\"ab\"");
  // The explicit length 5 keeps the bytes after the embedded NUL, which would otherwise end the
  // literal. The quote inside the text is escaped as \x22, so it cannot be mistaken for the
  // closing one.
  EXPECT_EQ(showText(std::string("a\0\x7f\xff\"", 5)), "\"a\\x00\\x7F\\xFF\\x22\"");
  // Sixty characters is the longest text shown whole; beyond that the first sixty are followed by
  // the full length.
  const std::string sixty(60, 'x');
  EXPECT_EQ(showText(sixty), std::string("\"").append(sixty).append("\""));
  EXPECT_EQ(showText(std::string(100000000, 'x')),
            std::string("\"").append(sixty).append("\"... (100000000 characters)"));
}

// The names pair with the conversions in order and appear in the error messages: %d takes a whole
// number, %f a number and %c a single character.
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
  // Because fields run on across line ends, "1\n2\n" is one record with two of its four fields,
  // not two short ones. An overflowing 1e999 is reported as too large in a %f field but as not a
  // whole number in a %d field.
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

TEST(ReadNumbers, StopAtTheFirstWord) {
  EXPECT_EQ(readNumbersUntilText("1 2\n3 x 4"), (std::vector<double>{1, 2, 3}));
  // The malformed "1,5" raises no error here because reading has already ended at "x".
  EXPECT_EQ(readNumbersUntilText("1 2\nx 1,5"), (std::vector<double>{1, 2}));
  EXPECT_EQ(readNumbersUntilText(" \n"), (std::vector<double>{}));
  EXPECT_EQ(readNumbersUntilText("1\r2\r\n3\n4"), (std::vector<double>{1, 2, 3, 4}));
  // The 9 already in the vector shows that numbers are appended, not assigned. The result is true
  // when text cut the line short and false when the line was read to its end.
  std::vector<double> out{9};
  EXPECT_TRUE(readLeadingNumbers("0 1 # light on", out, "LD.txt", 1));
  EXPECT_FALSE(readLeadingNumbers(" 2\t", out, "LD.txt", 2));
  EXPECT_EQ(out, (std::vector<double>{9, 0, 1, 2}));
}

// A number run into other characters is never read as its leading part.
TEST(ReadNumbers, NumbersWithTrailingCharactersAreRefused) {
  using namespace std::string_literals;
  // The s suffix keeps the NUL in "1\0", which a plain C string would drop, leaving a valid
  // number.
  for (const std::string& bad :
       {"0x1.8p1"s, "1,069"s, "1e5e5"s, "1,5"s, "1.5abc"s, "1e"s, "2-3"s, "1\0"s}) {
    std::string text = "1\n2 ";
    text += bad;
    text += "\n";
    const std::string msg = failure([&] { readNumbersUntilText(text, "Params.txt"); });
    EXPECT_THAT(msg, HasSubstr("Params.txt, line 2: \"")) << bad;
    EXPECT_THAT(msg, HasSubstr("is not a number")) << bad;
  }
  EXPECT_THAT(failure([] { readNumbersUntilText("1 2 1,069", "States.txt"); }),
              HasSubstr("States.txt, line 1: \"1,069\" is not a number"));
}

struct Line {
  // The terminator is kept beside the text, so a test can tell "\r\n" from a lone "\r" and not
  // only compare the contents.
  std::string text, end;
  std::size_t number;
  bool operator==(const Line&) const = default;
};

// Copies each line before asking for the next one. Exceptions from next() pass through to the
// caller.
std::vector<Line> linesOf(LineReader& in) {
  std::vector<Line> out;
  while (in.next()) out.push_back({std::string(in.line()), std::string(in.end()), in.number()});
  return out;
}

// The same lines from memory and from a file, whatever the block boundaries.
TEST(LineReader, LineEndsAreLfCrlfAndLoneCr) {
  // The literal is split after the byte order mark because "a" is a hex digit and would be taken
  // into the \xBF escape. The mark is not part of the first line expected below.
  const std::string text =
      "\xEF\xBB\xBF"
      "a\n\nb\r\nc\rd\r\re";
  const std::vector<Line> want = {{"a", "\n", 1}, {"", "\n", 2}, {"b", "\r\n", 3}, {"c", "\r", 4},
                                  {"d", "\r", 5}, {"", "\r", 6}, {"e", "", 7}};
  LineReader mem(text, "t");
  EXPECT_EQ(linesOf(mem), want);
  std::FILE* f = std::tmpfile();
  ASSERT_TRUE(f);
  std::fwrite(text.data(), 1, text.size(), f);
  // C requires a repositioning call between writing a stream and reading it; this one also returns
  // to the start.
  std::rewind(f);
  LineReader file(f, "t", text.size());
  EXPECT_EQ(linesOf(file), want);
  std::fclose(f);
  LineReader none("", "t");
  EXPECT_FALSE(none.next());
}

TEST(LineReader, LinesAcrossBlocksAndACrlfSplitByABlockEnd) {
  // 65536 is the block size: the "\r" of a "\r\n" ends the first block.
  std::string text = std::string(65535, 'x') + "\r\n" + std::string(70000, 'y') + "\n";
  std::FILE* f = std::tmpfile();
  ASSERT_TRUE(f);
  std::fwrite(text.data(), 1, text.size(), f);
  std::rewind(f);
  LineReader in(f, "t", text.size());
  // The "\n" is the first byte of the second block and must join the "\r" before it, or an extra
  // empty line would appear. The 70000 characters after it are longer than a block, so that line
  // also has to be assembled from pieces.
  const std::vector<Line> want = {{std::string(65535, 'x'), "\r\n", 1},
                                  {std::string(70000, 'y'), "\n", 2}};
  EXPECT_EQ(linesOf(in), want);
  std::fclose(f);
}

// Random texts of line ends and short lines: a file read block by block gives the same lines as
// the text in memory, and the lines with their ends give back the text.
TEST(LineReader, FileAndMemoryAgreeOnRandomTexts) {
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(3);
  for (int round = 0; round < 20; ++round) {
    // At least 150000 bytes means more than two blocks of 65536, so each round crosses block ends
    // at least twice.
    std::string text(150000 + rng() % 1000, 'a');
    const unsigned every = round % 2 ? 4 : 40;  // one byte in `every` is a line end
    for (char& c : text) c = rng() % every ? 'a' : (rng() % 2 ? '\r' : '\n');
    LineReader mem(text, "t");
    mem.keepByteOrderMark();
    std::FILE* f = std::tmpfile();
    ASSERT_TRUE(f);
    std::fwrite(text.data(), 1, text.size(), f);
    std::rewind(f);
    LineReader file(f, "t", text.size());
    file.keepByteOrderMark();
    std::string joined;
    while (mem.next()) {
      ASSERT_TRUE(file.next());
      ASSERT_EQ(file.line(), mem.line());
      ASSERT_EQ(file.end(), mem.end());
      joined.append(mem.line()).append(mem.end());
    }
    // The loop follows the reader in memory, so surplus lines from the file would show only here.
    EXPECT_FALSE(file.next());
    EXPECT_EQ(joined, text);
    std::fclose(f);
  }
}

TEST(LineReader, AFileHoldingMoreThanItsSizeAtOpeningIsRefused) {
  std::FILE* f = std::tmpfile();
  ASSERT_TRUE(f);
  std::fputs("1\n2\n3\n", f);
  std::rewind(f);
  LineReader in(f, "Params.txt", 4);  // as if two more bytes came after the opening
  // The reader is built outside failure(), so the refusal has to come while lines are read, not
  // from the constructor.
  const std::string msg = failure([&] { linesOf(in); });
  EXPECT_THAT(msg, HasSubstr("Params.txt grew while it was read"));
  EXPECT_THAT(msg, HasSubstr("4 bytes"));
  std::fclose(f);
}

}  // namespace
