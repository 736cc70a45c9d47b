// The breakpoints= and digits= settings through the real program: refusals that name the
// setting and its value, every result file in the requested digits, breakpoints=off giving
// exactly the stepping of a method that is handed no breakpoints, and the runner handing each
// span the jump times of the light and of the parameter perturbations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "model/equations.h"
#include "solvers/integrate.h"
#include "support/clock_data.h"
#include "support/test_support.h"

using test_support::runProgram;
using test_support::TempDir;
using ::testing::HasSubstr;

namespace {

// A job whose right-hand side is zero (every rate parameter 0): every step is accepted at
// maxStep, so the output times show where the steps end. The light switches at 0.3 and
// parameter 104 (read by no equation) is perturbed from 0.55 to 0.8.
void writeStillJob(const TempDir& dir, const std::string& settings) {
  dir.write("Settings.txt", settings);
  std::string params;
  for (int k = 0; k < 103; ++k) params += "0\n";
  params += "7\n";
  dir.write("Params.txt", params);
  std::string states;
  for (int k = 1; k <= 23; ++k) states += std::to_string(k) + "\n";
  dir.write("States.txt", states);
  dir.write("m.ops", "1 5\n");
  dir.write("LD.txt", "0 1\n0.3 0\n");
  dir.write("m.pmpt", "104 0.55 0.8 3 a\n");
}

const std::string kStill = "solver=ode45\nrelt=1e-6\nabst=1e-8\nmaxStep=0.25\nrefine=1\n";

std::vector<double> column(const std::string& text) {
  std::istringstream in(text);
  std::vector<double> v;
  for (double x; in >> x;) v.push_back(x);
  return v;
}

struct Refusal {
  const char* line;
  const char* named;  // what the message must quote
};

class RefusedSettings : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusedSettings, NameTheSettingAndTheValueAndWriteNoResult) {
  TempDir dir;
  writeStillJob(dir, kStill + GetParam().line + "\n");
  runProgram(dir.path(), {"m", "1"});
  const auto msg = dir.read("ReturnMsg.txt");
  ASSERT_TRUE(msg.has_value());
  EXPECT_THAT(*msg, HasSubstr(GetParam().named));
  EXPECT_FALSE(dir.exists("Time.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Settings, RefusedSettings,
    ::testing::Values(Refusal{"breakpoints=maybe", "breakpoints=maybe"},
                      Refusal{"breakpoints=On", "breakpoints=On"},
                      Refusal{"breakpoints=", "breakpoints="}, Refusal{"digits=0", "digits=0"},
                      Refusal{"digits=18", "digits=18"}, Refusal{"digits=6.5", "digits=6.5"},
                      Refusal{"digits=six", "digits=six"}, Refusal{"digits=", "digits="}));

TEST(Digits, EveryNumberOfEveryResultFileInTheRequestedForm) {
  TempDir dir;
  writeStillJob(dir, kStill + "digits=3\nbreakpoints=off\n");
  dir.write("Temp.txt", "0 20.25\n");
  ASSERT_EQ(runProgram(dir.path(), {"m", "1"}).exitStatus, 0);
  ASSERT_FALSE(dir.exists("ReturnMsg.txt")) << *dir.read("ReturnMsg.txt");
  EXPECT_EQ(dir.read("Time.txt"), "0\n0.25\n0.5\n0.75\n1\n");
  EXPECT_EQ(dir.read("Data.txt"), "1\t5\t\n1\t5\t\n1\t5\t\n1\t5\t\n1\t5\t\n");
  EXPECT_EQ(dir.read("LD.txt"), "1\t\n1\t\n0\t\n0\t\n0\t\n");
  EXPECT_EQ(dir.read("Temp.txt"), "20.2\n20.2\n20.2\n20.2\n20.2\n");
  EXPECT_EQ(dir.read("ParamVals.txt"), "104\t\n7\t\n7\t\n7\t\n3\t\n7\t\n");
}

TEST(Breakpoints, StepsEndOnEveryJumpOfTheLightAndTheParametersUnlessOff) {
  for (const char* setting : {"", "breakpoints=on\n", "breakpoints= off \n"}) {
    TempDir dir;
    writeStillJob(dir, kStill + "digits=17\n" + setting);
    // Parameter 5, which the equations read (it meets only the zero rate 4), jumps from 0 to 3.
    dir.write("m.pmpt", "5 0.55 0.8 3 a\n");
    dir.write("m.stpt", "5 0.6 3 f\n");  // a second span from 0.6
    ASSERT_EQ(runProgram(dir.path(), {"m", "1"}).exitStatus, 0);
    ASSERT_FALSE(dir.exists("ReturnMsg.txt")) << *dir.read("ReturnMsg.txt");
    const std::vector<double> times = column(*dir.read("Time.txt"));
    const std::vector<double> params = column(*dir.read("ParamVals.txt"));
    if (std::string(setting).find("off") != std::string::npos) {
      EXPECT_EQ(times, (std::vector<double>{0, 0.25, 0.5, 0.6, 0.85, 1})) << setting;
      continue;
    }
    for (double jump : {0.3, 0.55, 0.8}) {
      EXPECT_NE(std::find(times.begin(), times.end(), jump), times.end()) << jump << setting;
    }
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
    EXPECT_EQ(std::adjacent_find(times.begin(), times.end()), times.end());
    // The row at a jump shows the value in force from that time on.
    for (std::size_t r = 0; r < times.size(); ++r) {
      EXPECT_EQ(params.at(r + 1), times[r] >= 0.55 && times[r] < 0.8 ? 3 : 0) << times[r];
    }
  }
}

TEST(Breakpoints, OffStepsExactlyAsAMethodHandedNone) {
  const auto& job = clock_data::readJob("clock");
  for (const char* method : {"ode45", "ode113", "ode15s"}) {
    TempDir dir;
    for (const char* f : {"Params.txt", "States.txt", "LD.txt", "clock.ops"}) {
      dir.copyData(std::string("clock/") + f, f);
    }
    dir.write("Settings.txt", std::string("solver=") + method +
                                  "\nrelt=1e-6\nabst=1e-8\nmaxStep=0.5\nrefine=1\ndigits=17\n"
                                  "breakpoints=off\n");
    ASSERT_EQ(runProgram(dir.path(), {"clock", "30"}).exitStatus, 0);
    ASSERT_FALSE(dir.exists("ReturnMsg.txt")) << *dir.read("ReturnMsg.txt");

    clock_data::setUpContext(job);
    std::vector<double> times, states;
    solvers::Options o;
    o.RelTol = 1e-6;
    o.AbsTol = 1e-8;
    o.MaxStep = 0.5;
    o.outputFcn = [&](double t, const solvers::Vector& y, std::string_view flag) {
      if (flag != "done") {
        times.push_back(t);
        states.insert(states.end(), y.begin(), y.end());
      }
      return 0;
    };
    solvers::solve(
        method,
        [](double t, const solvers::Vector& y, solvers::Vector& f) { model::equations(t, y, f); },
        0, 30, job.y0, o);
    EXPECT_EQ(column(*dir.read("Time.txt")), times) << method;
    EXPECT_EQ(column(*dir.read("Data.txt")), states) << method;
  }
}

}  // namespace
