// Whole forward runs of the real program in temporary directories: the result files byte for
// byte on a tiny job, what is deleted and kept after success and after a failure at each step,
// and the refusals of runs that cannot work.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "support/test_support.h"

using test_support::runProgram;
using test_support::TempDir;
using ::testing::HasSubstr;

namespace {

// A job whose right-hand side is zero everywhere (every rate parameter 0, every state positive):
// the states stay put, every step is accepted at maxStep, and so every output time and value is
// known exactly. Parameter 104 is read by no equation but can be perturbed and recorded.
void writeStillJob(const TempDir& dir, const std::string& settings) {
  dir.write("Settings.txt", settings);
  std::string params;
  for (int k = 0; k < 103; ++k) params += "0\n";
  params += "7\n";
  dir.write("Params.txt", params);
  std::string states;
  for (int k = 1; k <= 23; ++k) states += std::to_string(k) + "\n";
  dir.write("States.txt", states);
  dir.write("m.ops", "1 5\n0 64\n");
  dir.write("LD.txt", "time light extra\n0 1 2\n\n0.5 0 4\n");
  dir.write("Temp.txt", "0 20\n0.75 25\n");
  dir.write("Vern.txt", "line one\nline two\n");
  dir.write("m.pmpt", "104 0.5 0 3 a\n");
  dir.write("m.stpt", "5 0.5 3 f\n");
}

const char* kStillSettings = "solver=ode45\nrelt=1e-6\nabst=1e-8\nmaxStep=0.25\nrefine=1\n";

TEST(RunJob, TinyJobGivesEveryResultFileByteForByte) {
  TempDir dir;
  writeStillJob(dir, kStillSettings);
  auto out = runProgram(dir.path(), {"m", "1"});
  ASSERT_EQ(out.exitStatus, 0) << out.stderrText;
  ASSERT_FALSE(dir.exists("ReturnMsg.txt")) << *dir.read("ReturnMsg.txt");
  EXPECT_EQ(dir.read("Time.txt"), "0.000000\n0.250000\n0.500000\n0.750000\n1.000000\n");
  // State 5 is tripled at the start of the second span; the row at 0.5 ends the first span.
  EXPECT_EQ(dir.read("Data.txt"),
            "1.000000\t5.000000\t0.000000\t23.000000\t\n"
            "1.000000\t5.000000\t0.000000\t23.000000\t\n"
            "1.000000\t5.000000\t0.000000\t23.000000\t\n"
            "1.000000\t15.000000\t0.000000\t23.000000\t\n"
            "1.000000\t15.000000\t0.000000\t23.000000\t\n");
  EXPECT_EQ(dir.read("LD.txt"),
            "1.000000\t2.000000\t\n1.000000\t2.000000\t\n0.000000\t4.000000\t\n"
            "0.000000\t4.000000\t\n0.000000\t4.000000\t\n");
  EXPECT_EQ(dir.read("Temp.txt"), "20.000000\n20.000000\n20.000000\n25.000000\n25.000000\n");
  EXPECT_EQ(dir.read("ParamVals.txt"),
            "104.000000\t\n7.000000\t\n7.000000\t\n3.000000\t\n3.000000\t\n3.000000\t\n");
  EXPECT_EQ(dir.read("Vern.txt"), "line one\nline two\n");
  // The job's consumed inputs are gone, the model's own files stay.
  EXPECT_THAT(dir.files(),
              ::testing::ElementsAre("Data.txt", "LD.txt", "ParamVals.txt", "Temp.txt", "Time.txt",
                                     "Vern.txt", "m.ops", "m.pmpt", "m.stpt"));
}

TEST(RunJob, RefineAddsInterpolatedRowsToEveryTable) {
  TempDir dir;
  writeStillJob(dir, "solver=ode45\nrelt=1e-6\nabst=1e-8\nmaxStep=0.5\nrefine=4\n");
  auto out = runProgram(dir.path(), {"m", "1"});
  ASSERT_EQ(out.exitStatus, 0);
  ASSERT_FALSE(dir.exists("ReturnMsg.txt")) << *dir.read("ReturnMsg.txt");
  EXPECT_EQ(dir.read("Time.txt"),
            "0.000000\n0.125000\n0.250000\n0.375000\n0.500000\n"
            "0.625000\n0.750000\n0.875000\n1.000000\n");
  auto lines = [&](const char* name) {
    auto text = dir.read(name);
    return text ? std::count(text->begin(), text->end(), '\n') : -1;
  };
  EXPECT_EQ(lines("Data.txt"), 9);
  EXPECT_EQ(lines("LD.txt"), 9);
  EXPECT_EQ(lines("Temp.txt"), 9);
  EXPECT_EQ(lines("ParamVals.txt"), 10);
}

struct FailureCase {
  const char* name;
  std::vector<std::string> remove;  // inputs the job lacks
  std::string settings;             // Settings.txt content (empty: the still job's)
  std::string messagePart;          // what ReturnMsg.txt must contain
  std::vector<std::string> gone;    // inputs deleted by the time of the failure
  std::vector<std::string> kept;    // inputs still there
};

class RunFailures : public ::testing::TestWithParam<FailureCase> {};

// Each failure ends the run with its message; what was read before stays deleted, what was not
// reached stays, and no result file is written.
TEST_P(RunFailures, ReportTheFailureAndKeepWhatWasNotRead) {
  const auto& fc = GetParam();
  TempDir dir;
  writeStillJob(dir, fc.settings.empty() ? kStillSettings : fc.settings);
  for (const auto& f : fc.remove) std::filesystem::remove(dir.path() / f);
  auto out = runProgram(dir.path(), {"m", "1"});
  EXPECT_EQ(out.exitStatus, 0);
  auto msg = dir.read("ReturnMsg.txt");
  ASSERT_TRUE(msg);
  EXPECT_THAT(*msg, HasSubstr(fc.messagePart));
  for (const auto& f : fc.gone) EXPECT_FALSE(dir.exists(f)) << f;
  for (const auto& f : fc.kept) EXPECT_TRUE(dir.exists(f)) << f;
  EXPECT_FALSE(dir.exists("Time.txt"));
  EXPECT_FALSE(dir.exists("Data.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    RunJob, RunFailures,
    ::testing::Values(
        FailureCase{"no_settings",
                    {"Settings.txt"},
                    "",
                    "File not found.",
                    {},
                    {"Params.txt", "States.txt", "LD.txt"}},
        FailureCase{"no_ops",
                    {"m.ops"},
                    "",
                    "File not found.",
                    {"Settings.txt"},
                    {"Params.txt", "States.txt", "LD.txt"}},
        FailureCase{"no_params",
                    {"Params.txt"},
                    "",
                    "Params.txt",
                    {"Settings.txt"},
                    {"States.txt", "LD.txt"}},
        FailureCase{"no_light_dark",
                    {"LD.txt"},
                    "",
                    "LD.txt",
                    {"Settings.txt", "Params.txt", "States.txt", "Temp.txt", "Vern.txt"},
                    {"m.ops", "m.pmpt", "m.stpt"}},
        FailureCase{"no_solver",
                    {},
                    "relt=1e-6\nabst=1e-8\nmaxStep=0.25\nrefine=1\n",
                    "solver",
                    {"Settings.txt", "Params.txt", "States.txt", "LD.txt", "Temp.txt"},
                    {"m.ops"}},
        FailureCase{"no_refine",
                    {},
                    "solver=ode45\nrelt=1e-6\nabst=1e-8\nmaxStep=0.25\n",
                    "refine",
                    {"Settings.txt", "Params.txt"},
                    {"m.ops"}},
        FailureCase{"no_abst",
                    {},
                    "solver=ode45\nrelt=1e-6\nmaxStep=0.25\nrefine=1\n",
                    "abst",
                    {"Settings.txt", "Params.txt"},
                    {"m.ops"}},
        FailureCase{"capitalised_method",
                    {},
                    "solver=ODE45\nrelt=1e-6\nabst=1e-8\nmaxStep=0.25\nrefine=1\n",
                    "ODE45",
                    {"Settings.txt", "Params.txt", "LD.txt"},
                    {"m.ops"}},
        FailureCase{"nan_tolerance",
                    {},
                    "solver=ode45\nrelt=x\nabst=1e-8\nmaxStep=0.25\nrefine=1\n",
                    "RelTol",
                    {"Settings.txt", "Params.txt"},
                    {"m.ops"}},
        FailureCase{"too_many_rows",
                    {},
                    "solver=ode45\nrelt=1e-6\nabst=1e-8\nmaxStep=1e-12\nrefine=1000\n",
                    "cannot fit in memory",
                    {"Settings.txt", "Params.txt"},
                    {"m.ops"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct DurationCase {
  const char* name;
  const char* tmax;
  const char* messagePart;
};

class BadDurations : public ::testing::TestWithParam<DurationCase> {};

TEST_P(BadDurations, AreRefusedWithAClearMessage) {
  TempDir dir;
  writeStillJob(dir, kStillSettings);
  std::filesystem::remove(dir.path() / "m.stpt");  // one span, from 0 to the duration
  auto out = runProgram(dir.path(), {"m", GetParam().tmax});
  EXPECT_EQ(out.exitStatus, 0);
  auto msg = dir.read("ReturnMsg.txt");
  ASSERT_TRUE(msg);
  EXPECT_THAT(*msg, HasSubstr(GetParam().messagePart));
}

INSTANTIATE_TEST_SUITE_P(RunJob, BadDurations,
                         ::testing::Values(DurationCase{"text", "abc", "\"abc\""},
                                           DurationCase{"infinite", "inf", "finite"},
                                           DurationCase{"zero", "0", "zero length"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A method that cannot go on must not look like a success: the rows integrated are written and
// the report says where and why the run stopped.
TEST(RunJob, EarlyStopWritesTheResultsAndSaysSo) {
  TempDir dir;
  writeStillJob(dir, kStillSettings);
  // A real Hill exponent of a negative activator has no real value: f is NaN from the start.
  std::string params;
  for (int k = 1; k <= 104; ++k) params += (k == 3 ? "2.5\n" : "0\n");
  dir.write("Params.txt", params);
  std::string states;
  for (int k = 1; k <= 23; ++k) states += (k == 14 ? "-1\n" : "1\n");
  dir.write("States.txt", states);
  auto out = runProgram(dir.path(), {"m", "1"});
  EXPECT_EQ(out.exitStatus, 0);
  auto msg = dir.read("ReturnMsg.txt");
  ASSERT_TRUE(msg);
  EXPECT_THAT(*msg, HasSubstr("stopped early at t = 0"));
  EXPECT_EQ(dir.read("Time.txt"), "0.000000\n");
  EXPECT_TRUE(dir.exists("Data.txt"));
}

TEST(RunJob, AMeshCapThatIsNoWholeNumberIsRefusedBeforeTheSeedIsRead) {
  TempDir dir;
  writeStillJob(dir, "solver=bvp4c\nNMax=abc\n");
  dir.write("Time.txt", "0.000000\n1.000000\n");
  dir.write("Data.txt", "1.000000\t5.000000\t0.000000\t23.000000\t\n");
  runProgram(dir.path(), {"m", "1"});
  auto msg = dir.read("ReturnMsg.txt");
  ASSERT_TRUE(msg);
  EXPECT_THAT(*msg, HasSubstr("\"abc\""));
  EXPECT_EQ(dir.read("Time.txt"), "0.000000\n1.000000\n");
  EXPECT_TRUE(dir.exists("Data.txt"));
}

TEST(RunJob, AnEnvFileSettingChangesNoFile) {
  TempDir dir;
  writeStillJob(dir, std::string(kStillSettings) + "envFile=a=b\n");
  auto out = runProgram(dir.path(), {"m", "1"});
  EXPECT_EQ(out.exitStatus, 0);
  EXPECT_FALSE(dir.exists("ReturnMsg.txt"));
  EXPECT_EQ(dir.read("Time.txt"), "0.000000\n0.250000\n0.500000\n0.750000\n1.000000\n");
}

}  // namespace
