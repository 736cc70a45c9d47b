// Parameter perturbations that change nothing the equations see add no breakpoint: the run
// steps exactly as the same job without them, through the real program.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/test_support.h"

using test_support::runProgram;
using test_support::TempDir;
using test_support::writeClockJob;

namespace {

// Line 7 of the job's Params.txt, as written: setting P(7) to it sets the value it has.
std::string baseOfParameter7() {
  std::ifstream in(test_support::dataFile("clock/Params.txt"));
  std::string line;
  for (int k = 0; k < 7; ++k) std::getline(in, line);
  return line;
}

TEST(InertPerturbations, StepExactlyAsTheRunWithoutThem) {
  const auto run = [](const std::string& pmpt) {
    TempDir dir;
    writeClockJob(dir);
    dir.write("Params.txt", *dir.read("Params.txt") + "7\n");  // P(104): read by no equation
    dir.write("Settings.txt",
              "solver=ode45\nrelt=1e-6\nabst=1e-8\nmaxStep=0.5\nrefine=1\n"
              "digits=17\n");
    if (!pmpt.empty()) dir.write("clock.pmpt", pmpt);
    const auto out = runProgram(dir.path(), {"clock", "48"});
    EXPECT_EQ(out.exitStatus, 0) << out.stderrText;
    EXPECT_FALSE(dir.exists("ReturnMsg.txt"))
        << pmpt << ": " << dir.read("ReturnMsg.txt").value_or("");
    return std::pair{dir.read("Time.txt").value_or(""), dir.read("Data.txt").value_or("")};
  };
  const auto plain = run("");
  ASSERT_FALSE(plain.first.empty());
  for (const std::string& pmpt :
       {std::string("104 5.3 30.7 2 a\n"), std::string("7 5.3 30.7 1 f\n"),
        std::string("7 5.3 30.7 0 x\n"), "7 5.3 30.7 " + baseOfParameter7() + " a\n",
        std::string("104 5.3 30.7 2 a\n7 9.1 20.2 1 f\n7 5.3 5.3 9 a\n")}) {
    const auto perturbed = run(pmpt);
    EXPECT_TRUE(perturbed.first == plain.first) << pmpt << "changes Time.txt";
    EXPECT_TRUE(perturbed.second == plain.second) << pmpt << "changes Data.txt";
  }
  // A perturbation that does change a read parameter does change the stepping.
  EXPECT_FALSE(run("7 5.3 30.7 1.01 f\n").first == plain.first);
}

}  // namespace
