// `vantik entrainment` on a real job folder: the files it writes, the job left as it was, and
// a faulty range refused with nothing written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "scan/slurm.h"
#include "support/test_support.h"

using test_support::TempDir;
using ::testing::HasSubstr;

namespace {

scan::ProcessOutput vantik(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {VANTIK_USER_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return scan::runProcess(argv);
}

// The range 26.5:27.5 in steps of 0.5 gives T = 26.5, 27 and 27.5, and light 1:1 is a single
// level, hence 3 runs. With the upper edge near 26.9, only T = 26.5 lies inside, hence 1
// entrained.
TEST(EntrainmentCommand, WritesRegionAndPhaseAndLeavesTheJobAsItWas) {
  TempDir job, out;
  for (const char* f : {"Settings.txt", "Params.txt", "States.txt", "LD.txt", "clock.ops"})
    job.copyData(std::string("clock/") + f);
  const std::string ld = *job.read("LD.txt");
  const auto r =
      vantik({"entrainment", job.path().string(), "--T", "26.5:27.5", "--T-step", "0.5", "--light",
              "1:1", "--relt", "1e-8", "--abst", "1e-10", "--out", out.path().string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(*job.read("LD.txt"), ld);
  EXPECT_THAT(r.out, HasSubstr("Grid of 3 runs: 1 entrained 1:1"));
  EXPECT_THAT(r.out, HasSubstr("upper edge at T = 26.9"));
  std::istringstream region(*out.read("region.csv"));
  std::string line;
  std::getline(region, line);
  EXPECT_EQ(line,
            "light,T,kind,side,T_inside,T_outside,mu_re,mu_im,mu_abs,phase_zt,method,curve,error");
  std::getline(region, line);
  // The bisected edge comes first. It belongs to no continued curve, so its curve field is empty
  // and two commas follow the method; the continued row carries curve number 0 there.
  EXPECT_THAT(line, HasSubstr(",fold,upper,"));
  EXPECT_THAT(line, HasSubstr(",bisection,,"));
  std::getline(region, line);  // the same edge continued as a fold
  EXPECT_THAT(line, HasSubstr(",fold,upper,"));
  EXPECT_THAT(line, HasSubstr(",continued,0,"));
  std::istringstream phase(*out.read("phase.csv"));
  std::getline(phase, line);
  EXPECT_EQ(line, "light,T,entrained,repeat,phase_zt,mu_abs");
  int rows = 0;
  while (std::getline(phase, line)) ++rows;
  // One row per grid run, entrained or not, with the header already read.
  EXPECT_EQ(rows, 3);
}

TEST(EntrainmentCommand, RefusesAFaultyRangeAndWritesNothing) {
  TempDir job, out;
  for (const char* f : {"Settings.txt", "Params.txt", "States.txt", "LD.txt", "clock.ops"})
    job.copyData(std::string("clock/") + f);
  // Three different faults: a range running downwards, a bound that is not a number, and a dash
  // where the colon belongs. All three share one output folder, so a file left by an earlier case
  // would fail the later ones too.
  for (const char* T : {"28:20", "x:24", "20-28"}) {
    const auto r =
        vantik({"entrainment", job.path().string(), "--T", T, "--out", out.path().string()});
    EXPECT_NE(r.status, 0) << T;
    EXPECT_THAT(r.err, HasSubstr("T")) << T;
    EXPECT_TRUE(out.files().empty()) << T;
  }
}

}  // namespace
