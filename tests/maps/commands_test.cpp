// The sensitivity, jetlag and continue subcommands of vantik on a real job folder: what they
// write, that the job is left as it was, and clear refusals with nothing written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "app/gnuplot.h"
#include "scan/slurm.h"
#include "support/test_support.h"

using test_support::TempDir;
using ::testing::HasSubstr;

namespace {

// Runs the built program with these arguments and hands back the exit status and both output
// streams for the tests to check. The program's path leads the list, so args begin at the
// subcommand.
scan::ProcessOutput vantik(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {VANTIK_USER_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return scan::runProcess(argv);
}

void writeJobFolder(const TempDir& dir) {
  for (const char* f : {"Settings.txt", "Params.txt", "States.txt", "LD.txt", "clock.ops"})
    dir.copyData(std::string("clock/") + f);
}

// Pairs every file name with its contents, so comparing two snapshots catches a file added,
// removed, renamed or edited. The comparison goes by position and so relies on files() keeping the
// same order between calls.
std::vector<std::pair<std::string, std::string>> snapshot(const TempDir& dir) {
  std::vector<std::pair<std::string, std::string>> all;
  for (const std::string& f : dir.files()) all.emplace_back(f, *dir.read(f));
  return all;
}

TEST(MapsCommands, JetlagWritesTheShiftsSideBySideAndLeavesTheJobAsItWas) {
  TempDir job, out;
  writeJobFolder(job);
  const auto before = snapshot(job);
  const auto r = vantik({"jetlag", job.path().string(), "--shift", "+6", "--shift", "-6", "--days",
                         "4", "--out", out.path().string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(snapshot(job), before);
  // Only the leading digits are matched, so the phase may differ from the third decimal on. The
  // summary table is held to the same 5.16 below.
  EXPECT_THAT(r.out, HasSubstr("Entrained phase of output column 1: ZT 5.16"));
  // The picture and the actogram's data beside the tables when gnuplot is installed.
  bool gnuplot = false;
  // Searches the program's own list of directories, so the test expects a picture exactly where
  // gnuplot lies in one of them; a single hit is enough.
  for (const char* d : app::kGnuplotDirs)
    gnuplot = gnuplot || std::filesystem::exists(std::string(d) + "/gnuplot");
  // The whole listing is compared, in order, so a stray extra file fails the test as surely as a
  // missing one.
  EXPECT_EQ(out.files(),
            !gnuplot ? (std::vector<std::string>{"jetlag-summary.csv", "jetlag.csv"})
                     : (std::vector<std::string>{"jetlag-actogram.tsv", "jetlag-summary.csv",
                                                 "jetlag.csv", "jetlag.png"}));
  std::istringstream csv(*out.read("jetlag.csv"));
  std::string line;
  std::getline(csv, line);
  // Each shift adds a phase and a deviation column, in the order the shifts were given.
  EXPECT_EQ(line, "day,phase_+6,deviation_+6,phase_-6,deviation_-6");
  int rows = 0;
  while (std::getline(csv, line)) ++rows;
  EXPECT_EQ(rows, 5);  // days 0 to 4
  EXPECT_THAT(*out.read("jetlag-summary.csv"),
              HasSubstr("shift_h,entrained_phase,days_within_1h,days_within_0.25h\n+6,5.16"));
}

TEST(MapsCommands, ContinueForcedWritesTheEntrainedBranchInT) {
  TempDir job, out;
  writeJobFolder(job);
  const auto before = snapshot(job);
  const auto r = vantik({"continue", job.path().string(), "--forced", "--param", "T", "--to", "25",
                         "--ds", "1", "--out", out.path().string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(snapshot(job), before);
  // Under forcing the orbit's period is the schedule's own, so moving T from 24 to 25 must move
  // the period by the same amount.
  EXPECT_THAT(r.out, HasSubstr("Entrained branch in T: "));
  EXPECT_THAT(r.out, HasSubstr("from 24 (period 24 h) to 25 (period 25 h); the parameter reached "
                               "its target"));
  std::istringstream csv(*out.read("branch.csv"));
  std::string line;
  std::getline(csv, line);
  EXPECT_EQ(line.rfind("T,period,amp_1,amp_2,", 0), 0u) << line;
  std::getline(csv, line);
  // The branch starts at the job's own 24 h schedule, so parameter and period open the first row
  // with the same number.
  EXPECT_EQ(line.rfind("24,24,", 0), 0u) << line;
  EXPECT_EQ(line.substr(line.size() - 2), ",1");  // stable
  // Equality with the header alone says two things: the file is written even when it has no rows,
  // and no special point was found between T = 24 and T = 25.
  EXPECT_EQ(*out.read("points.csv"), "kind,T,period,mu1_re,mu1_im,mu2_re,mu2_im,mu3_re,mu3_im\n");
}

TEST(MapsCommands, RefusalsNameTheFaultAndWriteNothing) {
  TempDir job;
  writeJobFolder(job);
  const std::string dir = job.path().string();
  // Each case pairs a command line with a fragment its error text must contain. P13 is params[12],
  // counted from one. A case needs at least three arguments, because the failure message below
  // reads args[2].
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"continue", dir, "--param", "Q3", "--to", "0.3"}, "'Q3' is not one of the model's"},
      {{"continue", dir, "--param", "P104", "--to", "0.3"}, "'P104' is not one of the model's"},
      {{"continue", dir, "--param", "P13"}, "--to"},
      {{"jetlag", dir, "--shift", "24"}, "leaves the schedule as it was"},
      {{"continue", dir, "--param", "P13", "--to", "0.5532"}, "must head for another"},
      {{"jetlag", dir, "--column", "40"}, "output column 40, but the job records 23"},
      {{"sensitivity", dir, "--forced", "--column", "40"},
       "output column 40, but the job records 23"},
      {{"sensitivity", dir, "--free", "--forced"}, "excludes"},
      {{"continue", dir, "--forced", "--free", "--param", "T", "--to", "25"}, "excludes"},
      {{"continue", dir, "--forced", "--param", "photoperiod", "--to", "24"},
       "strictly between 0 and the schedule's period 24 h"},
      {{"continue", dir, "--forced", "--param", "dawn", "--to", "1"},
       "'dawn' is not one of the model's"},
  };
  // One snapshot serves all the cases, since none of them may change the folder; it is compared
  // once, after the last refusal.
  const auto before = snapshot(job);
  for (const auto& c : cases) {
    const auto r = vantik(c.args);
    EXPECT_NE(r.status, 0) << c.args[0] << " " << c.args[2];
    EXPECT_THAT(r.err, HasSubstr(c.message));
  }
  EXPECT_EQ(snapshot(job), before);
}

}  // namespace
