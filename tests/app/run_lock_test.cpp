// One run per working directory, --help and --version, and failures on standard error, through
// the real program.
#include "app/run_lock.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <thread>

#include "support/test_support.h"

using test_support::runProgram;
using test_support::TempDir;
using test_support::writeClockJob;
using ::testing::HasSubstr;

namespace {

// The lock held by another process: here the test itself, which shows that the second run
// refuses at once, whatever the first one is doing.
TEST(RunLock, SecondRunRefusesAndTouchesNothing) {
  TempDir dir;
  writeClockJob(dir);
  dir.write("ReturnMsg.txt", "the first run's report");
  const int fd = ::open((dir.path() / app::kLockFile).c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const auto before = dir.files();
  const auto out = runProgram(dir.path(), {"clock", "24"});
  ::close(fd);
  EXPECT_EQ(out.exitStatus, 3);
  EXPECT_EQ(out.stderrText, "Another run is in progress in this directory.\n");
  EXPECT_EQ(dir.files(), before);
  EXPECT_EQ(dir.read("ReturnMsg.txt"), "the first run's report");
}

// Two real runs: the second refuses while the first runs, the first ends normally and removes
// the lock file, and a run killed outright leaves no lock behind.
TEST(RunLock, TwoConcurrentRunsAndAKilledOne) {
  TempDir dir;
  writeClockJob(dir);
  const pid_t first = test_support::startProgram(dir.path(), {"clock", "24000"});
  for (int k = 0; k < 5000 && !dir.exists(app::kLockFile); ++k) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const auto second = runProgram(dir.path(), {"clock", "24"});
  const auto firstOut = test_support::finishProgram(first, dir.path());
  EXPECT_EQ(second.exitStatus, 3);
  EXPECT_THAT(second.stderrText, HasSubstr("Another run is in progress in this directory."));
  EXPECT_EQ(firstOut.exitStatus, 0) << firstOut.stderrText;
  EXPECT_FALSE(dir.exists("ReturnMsg.txt"));
  EXPECT_FALSE(dir.exists(app::kLockFile));
  const std::string time = *dir.read("Time.txt"), data = *dir.read("Data.txt");
  EXPECT_EQ(std::count(time.begin(), time.end(), '\n'), std::count(data.begin(), data.end(), '\n'));

  writeClockJob(dir);
  const pid_t killed = test_support::startProgram(dir.path(), {"clock", "24000"});
  for (int k = 0; k < 5000 && !dir.exists(app::kLockFile); ++k) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ::kill(killed, SIGKILL);
  test_support::finishProgram(killed, dir.path());
  writeClockJob(dir);
  const auto after = runProgram(dir.path(), {"clock", "24"});
  EXPECT_EQ(after.exitStatus, 0) << after.stderrText;
  EXPECT_FALSE(dir.exists("ReturnMsg.txt"));
  EXPECT_FALSE(dir.exists(app::kLockFile));
}

TEST(CommandLine, HelpAndVersionPrintAndTouchNoFile) {
  TempDir dir;
  writeClockJob(dir);
  const auto before = dir.files();
  const auto help = runProgram(dir.path(), {"--help"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_TRUE(help.stderrText.empty());
  for (const char* part : {"Usage: vantik_03_b MODELNAME TMAX [MODE]", "final", "Settings.txt",
                           "ReturnMsg.txt", "ParamVals.txt", "Exit status", "another run"}) {
    EXPECT_THAT(help.stdoutText, HasSubstr(part));
  }
  const auto version = runProgram(dir.path(), {"--version"});
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_THAT(version.stdoutText,
              ::testing::MatchesRegex("vantik_03_b [0-9]+\\.[0-9]+\\.[0-9]+\n"));
  EXPECT_EQ(dir.files(), before);
}

TEST(CommandLine, EveryFailureIsAlsoOnStandardError) {
  TempDir dir;
  const auto out = runProgram(dir.path(), {"clock", "24"});
  EXPECT_EQ(out.exitStatus, 0);
  EXPECT_EQ(dir.read("ReturnMsg.txt"), "File not found.");
  EXPECT_EQ(out.stderrText, "File not found.\n");
}

// The front end may close the far end of the program's standard error: the report is written
// all the same and the process is not killed by SIGPIPE.
TEST(CommandLine, ClosedStandardErrorDoesNotCostTheReport) {
  TempDir dir;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // no reader
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (chdir(dir.path().c_str()) != 0 || dup2(fds[1], 2) < 0) _exit(127);
    execl(VANTIK_BINARY, VANTIK_BINARY, "clock", "24", static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(fds[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(dir.read("ReturnMsg.txt"), "File not found.");
}

}  // namespace
