// The file steps in a working directory: what each reads, stores and deletes, and what a
// failing step leaves behind.
#include "inputs/steps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "context/simulation_context.h"
#include "inputs/readers.h"
#include "support/test_support.h"

namespace {

using ::testing::HasSubstr;
using Names = std::vector<std::string>;
using V = std::vector<double>;

/// A fresh working directory for one test, with the inputs the steps store reset.
class StepsTest : public ::testing::Test {
 protected:
  // Runs the settings, model file, environment and perturbation steps inside a temporary directory
  // made current, because the steps find their files by bare name. Results come back partly as
  // return values and partly through the shared context::ctx(), which outlives each test. The
  // fixture therefore resets that context first, planting stale values such as a flag of 7 or a
  // leftover record, so that a step which forgets to overwrite a field is caught. Tests then
  // compare the returned values, the context and the files that remain.
  void SetUp() override {
    m_old = std::filesystem::current_path();
    std::filesystem::current_path(m_dir.path());
    auto& c = context::ctx();
    c.ENVFILE = "left over";
    c.OPREQUIRED.clear();
    c.PARAM_VALS.clear();
    c.HAS_LD = c.HAS_TEMP = c.HAS_VERN = 7;
    c.LD_DEF = context::Table();
    c.TEMP_DEF = context::Table();
    c.VERN_VALS.clear();
    c.PARAM_PET.assign(1, {});
    c.PETURBED_PARAMS.assign(1, 1);
    c.STATE_PET.assign(1, {});
  }
  // Runs before m_dir is destroyed, so the process has already left the temporary directory by
  // then.
  void TearDown() override { std::filesystem::current_path(m_old); }

  // Gives an empty string when f returns normally, so a check for a message then fails.
  template <class F>
  static std::string failure(F f) {
    try {
      f();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  }

  test_support::TempDir m_dir;
  std::filesystem::path m_old;
};

TEST_F(StepsTest, SettingsAreReadAndTheFileDeleted) {
  m_dir.copyData("clock/Settings.txt");
  double tmax = 0;
  // The end time arrives as text and is handed back through tmax, while the solver settings are
  // the return value.
  inputs::RunSettings s = inputs::settingsStep("240", tmax);
  EXPECT_EQ(tmax, 240);
  EXPECT_EQ(s.ODESolver, "ode45");
  EXPECT_EQ(s.relt, 1e-6);
  EXPECT_EQ(s.abst, 1e-8);
  EXPECT_EQ(s.maxStep, 0.5);
  EXPECT_EQ(s.refine, 1);
  // This settings file has no envFile key, so the planted "left over" must have been cleared.
  EXPECT_FALSE(context::ctx().ENVFILE.has_value());
  EXPECT_EQ(m_dir.files(), Names{});

  m_dir.write("Settings.txt", "envFile=a=b\n");
  inputs::settingsStep("ten", tmax);
  EXPECT_EQ(context::ctx().ENVFILE, "a=b");
  // An end time that is not a number gives NaN and no exception, so the caller has to check for
  // it.
  EXPECT_TRUE(std::isnan(tmax));
}

TEST_F(StepsTest, SettingsFailures) {
  double tmax = 0;
  EXPECT_EQ(failure([&] { inputs::settingsStep("240", tmax); }), "File not found.");
  EXPECT_FALSE(context::ctx().ENVFILE.has_value());  // cleared before the read
  m_dir.write("Settings.txt", "solver=ode45\nrelt 1e-6\n");
  EXPECT_THAT(failure([&] { inputs::settingsStep("240", tmax); }),
              HasSubstr("Settings.txt, line 2"));
  EXPECT_TRUE(m_dir.exists("Settings.txt"));  // not read whole: left in place
}

TEST_F(StepsTest, ModelFilesKeepTheOpsFileAndDeleteTheOthers) {
  m_dir.write("clock.ops", "1 2 3\n10\n");
  m_dir.write("Params.txt", "1 2\n3\n");
  m_dir.write("States.txt", "0.5\n0.25\nthird\n4\n");
  // The model name selects clock.ops. The output codes and parameters go to the context, but the
  // initial states are only returned; they stop at the word "third", so 4 is not among them.
  V states = inputs::modelFilesStep("clock");
  EXPECT_EQ(context::ctx().OPREQUIRED, (V{1, 2, 3, 10}));
  EXPECT_EQ(context::ctx().PARAM_VALS, (V{1, 2, 3}));
  EXPECT_EQ(states, (V{0.5, 0.25}));
  EXPECT_EQ(m_dir.files(), Names{"clock.ops"});
}

// The files are taken in the order .ops, Params.txt, States.txt. Each stage repairs the previous
// fault and breaks the next file, and the listing shows that files after the failing one are
// untouched.
TEST_F(StepsTest, ModelFilesFailInOrder) {
  m_dir.write("Params.txt", "1");
  m_dir.write("States.txt", "1");
  EXPECT_EQ(failure([] { inputs::modelFilesStep("clock"); }), "File not found.");
  EXPECT_EQ(m_dir.files(), (Names{"Params.txt", "States.txt"}));

  m_dir.write("clock.ops", "1 x");
  EXPECT_THAT(failure([] { inputs::modelFilesStep("clock"); }), HasSubstr("clock.ops, entry 2"));
  EXPECT_EQ(m_dir.files(), (Names{"Params.txt", "States.txt", "clock.ops"}));

  // A valid .ops file lets the step get as far as the missing Params.txt.
  m_dir.write("clock.ops", "1");
  std::filesystem::remove("Params.txt");
  EXPECT_THAT(failure([] { inputs::modelFilesStep("clock"); }),
              HasSubstr("Params.txt could not be opened"));
  EXPECT_TRUE(m_dir.exists("States.txt"));

  m_dir.write("Params.txt", "1");
  std::filesystem::remove("States.txt");
  EXPECT_THAT(failure([] { inputs::modelFilesStep("clock"); }),
              HasSubstr("States.txt could not be opened"));
  EXPECT_EQ(m_dir.files(), Names{"clock.ops"});  // Params.txt read and deleted before
}

TEST_F(StepsTest, EnvironmentWithoutFiles) {
  // The flags start at 7, so the zeros below prove that the step writes them even when there is
  // nothing to read.
  inputs::environmentStep();
  const auto& c = context::ctx();
  EXPECT_EQ(c.HAS_LD, 0);
  EXPECT_EQ(c.HAS_TEMP, 0);
  EXPECT_EQ(c.HAS_VERN, 0);
  EXPECT_TRUE(c.LD_DEF.empty() && c.TEMP_DEF.empty() && c.VERN_VALS.empty());
}

TEST_F(StepsTest, EnvironmentFilesAreReadAndDeleted) {
  m_dir.write("LD.txt", "0 1\n12 0\n24 1\n");
  m_dir.write("Temp.txt", "");
  m_dir.write("Vern.txt", "");
  inputs::environmentStep();
  const auto& c = context::ctx();
  // HAS_LD holds the number of light values per row, here 1 for rows of a time and one value; it
  // is not a plain presence flag.
  EXPECT_EQ(c.HAS_LD, 1);
  EXPECT_EQ(c.LD_DEF.rows(), 3u);
  EXPECT_EQ(c.HAS_TEMP, 1);  // present though empty
  EXPECT_TRUE(c.TEMP_DEF.empty());
  EXPECT_EQ(c.HAS_VERN, 1);
  EXPECT_TRUE(c.VERN_VALS.empty());
  EXPECT_EQ(m_dir.files(), Names{});

  m_dir.write("LD.txt", "");
  m_dir.write("Vern.txt", "line one\nline two\n");
  inputs::environmentStep();
  // An empty LD.txt gives -1, which keeps it distinct from the 0 of an absent file. The reference
  // c still points at the shared context, so it shows the second call's results.
  EXPECT_EQ(c.HAS_LD, -1);
  // Temp.txt was deleted by the first call, so the flag must fall back from 1 to 0.
  EXPECT_EQ(c.HAS_TEMP, 0);
  EXPECT_EQ(c.VERN_VALS, (std::vector<std::string>{"line one\n", "line two\n"}));
}

TEST_F(StepsTest, AFailingEnvironmentFileStaysAndLaterOnesAreNotTouched) {
  m_dir.write("LD.txt", "0 1\n12 0\n");
  m_dir.write("Temp.txt", "0 20\n12\n");
  m_dir.write("Vern.txt", "v\n");
  EXPECT_THAT(failure([] { inputs::environmentStep(); }), HasSubstr("Temp.txt, pair 2"));
  // LD.txt was read and deleted before Temp.txt failed; Vern.txt comes after it and was not
  // reached.
  EXPECT_EQ(m_dir.files(), (Names{"Temp.txt", "Vern.txt"}));

  // With LD.txt now broken too, the step stops at the first file and all three stay.
  m_dir.write("LD.txt", "0 1\n12\n");
  EXPECT_THAT(failure([] { inputs::environmentStep(); }), HasSubstr("LD.txt, line 2"));
  EXPECT_EQ(m_dir.files(), (Names{"LD.txt", "Temp.txt", "Vern.txt"}));

  std::filesystem::remove("LD.txt");
  // A directory with the right name must be reported as an error and not be taken for an absent
  // file.
  std::filesystem::create_directory("LD.txt");
  EXPECT_THAT(failure([] { inputs::environmentStep(); }),
              HasSubstr("LD.txt could not be read: it is not a regular file"));
}

TEST_F(StepsTest, PerturbationFilesAreReadAndKept) {
  auto& c = context::ctx();
  // The number of stored parameters is the upper limit for .pmpt records, so the vector must be
  // filled before the step runs.
  c.PARAM_VALS.assign(103, 1.0);
  m_dir.write("clock.pmpt", "7 10 20 2 f\n3 0 -1 0.5 a\n7 5 6 1 +\n");
  m_dir.write("clock.stpt", "3 5 0.5 f\n1 30 1 a\n");
  // 48 is the end time and 23 the number of states; the spans are cut at the .stpt times 5 and 30,
  // while the .pmpt times do not cut them.
  inputs::Timespans spans = inputs::perturbationStep("clock", 48, 23);
  EXPECT_EQ(c.PARAM_PET.size(), 3u);
  EXPECT_EQ(c.PETURBED_PARAMS, (V{3, 7}));
  EXPECT_EQ(c.STATE_PET.size(), 2u);
  EXPECT_EQ(spans, (inputs::Timespans{{0, 5}, {5, 30}, {30, 48}}));
  EXPECT_EQ(m_dir.files(), (Names{"clock.pmpt", "clock.stpt"}));

  std::filesystem::remove("clock.pmpt");
  std::filesystem::remove("clock.stpt");
  // Without the files the step must also empty the records left by the first call, and the run
  // becomes one span from 0 to 48.
  spans = inputs::perturbationStep("clock", 48, 23);
  EXPECT_TRUE(c.PARAM_PET.empty() && c.PETURBED_PARAMS.empty() && c.STATE_PET.empty());
  EXPECT_EQ(spans, (inputs::Timespans{{0, 48}}));
}

TEST_F(StepsTest, PerturbationNumbersAreCheckedAgainstTheVectorsRead) {
  context::ctx().PARAM_VALS.assign(103, 1.0);
  m_dir.write("clock.pmpt", "104 0 1 1 a\n");
  EXPECT_THAT(failure([] { inputs::perturbationStep("clock", 48, 23); }),
              HasSubstr("clock.pmpt, record 1 (line 1): parameter number 104"));
  // 103 is the highest valid number, so the .pmpt file now passes and the failure comes from state
  // 0, just below the lowest valid state.
  m_dir.write("clock.pmpt", "103 0 1 1 a\n");
  m_dir.write("clock.stpt", "0 1 1 a\n");
  EXPECT_THAT(failure([] { inputs::perturbationStep("clock", 48, 23); }),
              HasSubstr("clock.stpt, record 1 (line 1): state number 0"));
}

}  // namespace
