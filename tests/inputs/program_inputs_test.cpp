// Bad inputs through the real program: each ends the run with a message in ReturnMsg.txt that
// names the file and the place, and leaves behind exactly the files its step does not delete.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using ::testing::HasSubstr;
using Names = std::vector<std::string>;

// Seeds a temporary directory with good inputs for the clock model, overwrites or adds one broken
// file, runs the program with the arguments clock and 48, then checks both the message and the
// directory listing. The listing shows how far the run got: inputs consumed by earlier steps are
// gone, while the broken file and those due after it remain. Each row of the table is one such
// run, and a separate test covers a directory without Settings.txt.
struct BadInput {
  const char* file;
  const char* content;
  const char* message;
  Names left;  ///< the files in the directory afterwards
};

class ProgramInputs : public ::testing::TestWithParam<BadInput> {};

TEST_P(ProgramInputs, FailWithAMessageAndKeepWhatTheStepHasNotRead) {
  const BadInput& k = GetParam();
  test_support::TempDir dir;
  for (const char* f : {"Settings.txt", "Params.txt", "States.txt", "LD.txt"}) {
    dir.copyData(std::string("clock/") + f);
  }
  dir.copyData("clock/clock.ops");
  // Must follow the copies: a case for Settings.txt, LD.txt or clock.ops replaces the good file,
  // while Temp.txt, clock.pmpt and clock.stpt are added beside the good ones.
  dir.write(k.file, k.content);
  test_support::runProgram(dir.path(), {"clock", "48"});
  const auto msg = dir.read("ReturnMsg.txt");
  ASSERT_TRUE(msg.has_value()) << k.file;
  EXPECT_THAT(*msg, HasSubstr(k.message));
  // The comparison is order-sensitive, so the expected lists keep capitals before small letters,
  // with States.txt ahead of clock.ops.
  EXPECT_EQ(dir.files(), k.left);
}

// In the LD.txt case, for example, Settings.txt, Params.txt and States.txt have already been
// consumed, which leaves LD.txt, clock.ops and the message file.
INSTANTIATE_TEST_SUITE_P(
    BadFiles, ProgramInputs,
    ::testing::Values(
        BadInput{
            "Settings.txt",
            "solver=ode45\nrelt\n",
            "Settings.txt, line 2",
            {"LD.txt", "Params.txt", "ReturnMsg.txt", "Settings.txt", "States.txt", "clock.ops"}},
        BadInput{"clock.ops",
                 "1 2\nthree\n",
                 "clock.ops, entry 3 (line 2)",
                 {"LD.txt", "Params.txt", "ReturnMsg.txt", "States.txt", "clock.ops"}},
        BadInput{
            "LD.txt", "0 1\n12 0 1\n", "LD.txt, line 2", {"LD.txt", "ReturnMsg.txt", "clock.ops"}},
        BadInput{"Temp.txt",
                 "0 20 12",
                 "Temp.txt, pair 2 (line 1) is cut short",
                 {"ReturnMsg.txt", "Temp.txt", "clock.ops"}},
        BadInput{"clock.pmpt",
                 "7 10 20 2 f\n200 0 1 1 a\n",
                 "clock.pmpt, record 2 (line 2): parameter number 200",
                 {"ReturnMsg.txt", "clock.ops", "clock.pmpt"}},
        BadInput{"clock.stpt",
                 "3 24 0.5\n",
                 "clock.stpt, record 1 (line 1) is cut short",
                 {"ReturnMsg.txt", "clock.ops", "clock.stpt"}},
        BadInput{"clock.stpt",
                 "24 10 1 a\n",
                 "state number 24 is outside the state vector",
                 {"ReturnMsg.txt", "clock.ops", "clock.stpt"}}));

TEST(ProgramInputs, MissingSettingsFileGivesTheReadersMessage) {
  test_support::TempDir dir;
  dir.copyData("clock/Params.txt");
  test_support::runProgram(dir.path(), {"clock", "48"});
  // Compares the whole content, so even a trailing line end would fail.
  EXPECT_EQ(dir.read("ReturnMsg.txt"), "File not found.");
  EXPECT_TRUE(dir.exists("Params.txt"));
}

}  // namespace
