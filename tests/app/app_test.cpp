// The command line, the mode dispatch and the failure report, through the real program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "support/test_support.h"

using test_support::runProgram;
using test_support::TempDir;
using ::testing::HasSubstr;

namespace {

// A directory holding a full set of inputs, so that any file the program touches shows.
void fillJob(const TempDir& dir) {
  // The quiet-mode test compares this exact text after the run, so change both together.
  dir.write("Settings.txt", "solver=ode45\n");
  dir.write("m.ops", "1\n");
  dir.write("Params.txt", "1\n");
  dir.write("States.txt", "1\n");
  dir.write("LD.txt", "0 1\n");
}

// The name becomes the test's suffix through the lambda at the instantiation, so it must be unique
// and hold only letters, digits and underscores.
struct QuietCase {
  const char* name;
  std::vector<std::string> args;
};

class QuietModes : public ::testing::TestWithParam<QuietCase> {};

// Modes that must neither read, write nor delete a file.
TEST_P(QuietModes, TouchNothing) {
  TempDir dir;
  fillJob(dir);
  // Taken after the inputs are written and before the run, so a file added or removed by the
  // program shows as a difference. The list holds names only, which is why the text of
  // Settings.txt is compared separately.
  auto before = dir.files();
  auto out = runProgram(dir.path(), GetParam().args);
  EXPECT_EQ(out.exitStatus, 0);
  EXPECT_EQ(dir.files(), before);
  EXPECT_EQ(dir.read("Settings.txt"), "solver=ode45\n");
  EXPECT_TRUE(out.stderrText.empty());
}

// Mode words are case-sensitive here: "Run" is not "run" and does nothing. The empty string is
// still passed as a third argument, so it differs from leaving the mode out.
INSTANTIATE_TEST_SUITE_P(Entry, QuietModes,
                         ::testing::Values(QuietCase{"final", {"m", "24", "final"}},
                                           QuietCase{"capitalised_run", {"m", "24", "Run"}},
                                           QuietCase{"other_mode", {"m", "24", "walk"}},
                                           QuietCase{"empty_mode", {"m", "24", ""}}),
                         [](const auto& info) { return std::string(info.param.name); });

// One argument beyond the three declared ends the program with a failing status and the message on
// standard error alone. The whole text is compared, so any further output there would fail the
// test.
TEST(Entry, FourArgumentsGiveTheGuardMessageAndNoReport) {
  TempDir dir;
  auto out = runProgram(dir.path(), {"m", "24", "run", "extra"});
  EXPECT_NE(out.exitStatus, 0);
  EXPECT_EQ(out.stderrText,
            "Run-time Error: File: vantik_03_b Line: 1 Column: 1 The function \"vantik_03_b\" "
            "was called with more than the declared number of inputs (3).\n");
  EXPECT_FALSE(dir.exists("ReturnMsg.txt"));
}

// The last field is the word the report must contain: with no arguments the first missing one is
// named, with "m" alone the second.
struct MissingCase {
  const char* name;
  std::vector<std::string> args;
  const char* named;
};

class MissingArguments : public ::testing::TestWithParam<MissingCase> {};

// A missing argument is reported through ReturnMsg.txt while the exit status stays 0, so a caller
// can't detect it from the status. The inputs must still be there afterwards, which shows that the
// refusal comes before any of them is removed.
TEST_P(MissingArguments, ReportNamesTheArgumentAndTouchesNoInput) {
  TempDir dir;
  fillJob(dir);
  auto out = runProgram(dir.path(), GetParam().args);
  EXPECT_EQ(out.exitStatus, 0);
  auto msg = dir.read("ReturnMsg.txt");
  // Stops the test when no report was written, since the next line dereferences the optional.
  ASSERT_TRUE(msg);
  EXPECT_THAT(*msg, HasSubstr(GetParam().named));
  EXPECT_TRUE(dir.exists("Settings.txt"));
  EXPECT_TRUE(dir.exists("Params.txt"));
}

INSTANTIATE_TEST_SUITE_P(Entry, MissingArguments,
                         ::testing::Values(MissingCase{"none", {}, "modelname"},
                                           MissingCase{"no_tmax", {"m"}, "tmax"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Entry, ModelNameWithPathSeparatorIsRefusedBeforeAnyFileIsTouched) {
  TempDir dir;
  fillJob(dir);
  // The model file really exists under sub, so the refusal can only come from the separator in the
  // name and not from a file that wasn't found.
  std::filesystem::create_directory(dir.path() / "sub");
  dir.write("sub/m.ops", "1\n");
  auto out = runProgram(dir.path(), {"sub/m", "24"});
  EXPECT_EQ(out.exitStatus, 0);
  auto msg = dir.read("ReturnMsg.txt");
  ASSERT_TRUE(msg);
  EXPECT_THAT(*msg, HasSubstr("sub/m"));
  EXPECT_THAT(*msg, HasSubstr("path separator"));
  EXPECT_TRUE(dir.exists("Settings.txt"));
  EXPECT_TRUE(dir.exists("Params.txt"));
}

// The name holds both a line break and a separator. The break must reach the report unescaped, and
// the report ends at the full stop with no newline after it.
TEST(Entry, MultiLineMessageIsWrittenByteForByte) {
  TempDir dir;
  runProgram(dir.path(), {"a\nb/c", "24"});
  EXPECT_EQ(dir.read("ReturnMsg.txt"),
            "The model name \"a\nb/c\" is not a plain file name: it must not contain a path "
            "separator, since the model's files lie in the working directory.");
}

// The first run's report names modelname and the second's names tmax. Were the second appended to
// the first, both words would be found.
TEST(Entry, EachReportReplacesTheLastOne) {
  TempDir dir;
  runProgram(dir.path(), {});
  runProgram(dir.path(), {"m"});
  auto msg = dir.read("ReturnMsg.txt");
  ASSERT_TRUE(msg);
  EXPECT_THAT(*msg, HasSubstr("tmax"));
  EXPECT_THAT(*msg, ::testing::Not(HasSubstr("modelname")));
}

// With nowhere to put the report, the exit status is the remaining signal: it must be non-zero
// here, unlike the 0 that goes with a report that was written.
TEST(Entry, UnwritableReportFailsLoudly) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "ReturnMsg.txt");  // a directory cannot be opened
  auto out = runProgram(dir.path(), {});
  EXPECT_NE(out.exitStatus, 0);
  EXPECT_THAT(out.stderrText, HasSubstr("ReturnMsg.txt"));
}

// The three cases cover a nested function's inputs, a nested function's outputs and the main
// function, whose name stands without a slash and part after it. The limit in brackets depends on
// the kind: the main function allows 3 inputs but 0 outputs. The text has no final newline; the
// program's standard error does.
TEST(Entry, GuardMessagesFollowTheTable) {
  EXPECT_EQ(app::guardMessage("WriteData", app::GuardKind::Inputs),
            "Run-time Error: File: vantik_03_b/WriteData Line: 347 Column: 1 The function "
            "\"vantik_03_b/WriteData\" was called with more than the declared number of inputs "
            "(3).");
  EXPECT_EQ(app::guardMessage("bcjac", app::GuardKind::Outputs),
            "Run-time Error: File: vantik_03_b/bcjac Line: 521 Column: 1 The function "
            "\"vantik_03_b/bcjac\" was called with more than the declared number of outputs (2).");
  EXPECT_EQ(app::guardMessage("vantik_03_b", app::GuardKind::Outputs),
            "Run-time Error: File: vantik_03_b Line: 1 Column: 1 The function \"vantik_03_b\" was "
            "called with more than the declared number of outputs (0).");
}

}  // namespace
