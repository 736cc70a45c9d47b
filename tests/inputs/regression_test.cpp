// Hostile inputs: every file of tests/data/inputs/ (binary garbage, NUL bytes, no line end,
// numbers at the edges of the format, and any input that once broke a reader) goes through
// every parser, which must return or fail with a message; and a file of a million numbers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "inputs/readers.h"
#include "support/test_support.h"

namespace {

std::string contentOf(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

/// Runs a parser; a failure must be a runtime_error with a message.
template <class F>
void returnsOrFails(F f, const std::string& what) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    EXPECT_GT(std::string(e.what()).size(), 10u) << what;
  }
}

TEST(HostileInputs, EveryParserReturnsOrFailsWithAMessage) {
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(test_support::dataFile("inputs"))) {
    const std::string text = contentOf(entry.path());
    const std::string name = entry.path().filename();
    returnsOrFails([&] { inputs::parseSettings(text); }, name + " as Settings.txt");
    returnsOrFails([&] { inputs::parseOps(text, "m.ops"); }, name + " as .ops");
    returnsOrFails([&] { inputs::parseNumbers(text); }, name + " as Params.txt");
    returnsOrFails([&] { inputs::parseLightDark(text); }, name + " as LD.txt");
    returnsOrFails([&] { inputs::parseTemperature(text); }, name + " as Temp.txt");
    returnsOrFails([&] { inputs::parseVern(text); }, name + " as Vern.txt");
    returnsOrFails([&] { inputs::parseParamPerturbations(text, "m.pmpt", 103); }, name);
    returnsOrFails(
        [&] { inputs::cutTimespans(inputs::parseStatePerturbations(text, "m.stpt", 23), 48); },
        name);
    ++files;
  }
  EXPECT_GE(files, 5);
}

TEST(HostileInputs, AFileWithoutALineEnd) {
  const std::string text = contentOf(test_support::dataFile("inputs/no-line-end.txt"));
  EXPECT_EQ(inputs::parseLightDark(text).table.cols(), 6u);
  EXPECT_EQ(inputs::parseNumbers(text).size(), 6u);
  EXPECT_EQ(inputs::parseTemperature(text).rows(), 3u);
  EXPECT_EQ(inputs::parseVern(text), std::vector<std::string>{text});
}

TEST(HostileInputs, AMillionNumbers) {
  std::string text;
  for (int i = 0; i < 1000000; ++i) text += std::to_string(i) + (i % 7 ? " " : "\n");
  const auto numbers = inputs::parseNumbers(text);
  ASSERT_EQ(numbers.size(), 1000000u);
  EXPECT_EQ(numbers.back(), 999999);
  EXPECT_EQ(inputs::parseTemperature(text).rows(), 500000u);
}

}  // namespace
