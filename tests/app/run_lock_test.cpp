// One run per working directory, --help and --version, and failures on standard error, through
// the real program.
#include "app/run_lock.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/test_support.h"

using test_support::runProgram;
using test_support::TempDir;
using test_support::writeClockJob;
using ::testing::HasSubstr;

namespace {

// True when some process holds a lock (flock) on the file: /proc/locks lists it by inode.
bool lockHeld(const std::filesystem::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream words(line);
    std::string number, kind, advisory, mode, pid, device;
    words >> number >> kind;
    if (kind == "->") words >> kind;  // a waiter on a lock
    words >> advisory >> mode >> pid >> device;
    const auto colon = device.rfind(':');
    if (kind == "FLOCK" && colon != std::string::npos &&
        device.substr(colon + 1) == std::to_string(st.st_ino)) {
      return true;
    }
  }
  return false;
}

// Waits until the run started in dir holds the directory's lock (not merely until the lock
// file exists); false when it does not within 20 s.
bool waitForLock(const TempDir& dir) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (lockHeld(dir.path() / app::kLockFile)) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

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
  ASSERT_TRUE(waitForLock(dir));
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
  ASSERT_TRUE(waitForLock(dir));
  ::kill(killed, SIGKILL);
  test_support::finishProgram(killed, dir.path());
  writeClockJob(dir);
  const auto after = runProgram(dir.path(), {"clock", "24"});
  EXPECT_EQ(after.exitStatus, 0) << after.stderrText;
  EXPECT_FALSE(dir.exists("ReturnMsg.txt"));
  EXPECT_FALSE(dir.exists(app::kLockFile));
}

// In-process: the lock taken over from a file a killed run left, held while the name exists,
// refused to a second taker, and the file gone once released.
TEST(RunLock, TakesOverAStaleFileAndHoldsWhatItNames) {
  TempDir dir;
  dir.write(app::kLockFile, "");  // what a killed run leaves: a file nobody locks
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  {
    const app::DirectoryLock lock;
    EXPECT_TRUE(lockHeld(app::kLockFile));
    EXPECT_THROW(app::DirectoryLock(), app::DirectoryBusy);
  }
  EXPECT_FALSE(dir.exists(app::kLockFile));
  {
    const app::DirectoryLock lock;  // a fresh one, named only once locked
    EXPECT_TRUE(lockHeld(app::kLockFile));
  }
  std::filesystem::current_path(cwd);
  EXPECT_THAT(dir.files(), ::testing::IsEmpty());
}

// A second run started while the first writes its results refuses without touching the
// first's partial files (only the holder of the lock removes partial files as stale); the
// first, stopped meanwhile and then let go, finishes its set.
TEST(RunLock, ASecondRunNeverTouchesTheFirstsPartialFiles) {
  TempDir dir;
  // The first run is stopped while its partial files exist. Its write phase is short, so on a
  // busy machine it may have renamed them in before the stop lands: then it is let go and
  // started again.
  pid_t first = -1;
  std::vector<std::string> before;
  for (int attempt = 0; attempt < 10 && before.empty(); ++attempt) {
    if (first > 0) {
      ::kill(first, SIGCONT);
      test_support::finishProgram(first, dir.path());
    }
    writeClockJob(dir);
    dir.write("Settings.txt", "solver=ode45\nrelt=1e-6\nabst=1e-8\nmaxStep=0.5\nrefine=20\n");
    first = test_support::startProgram(dir.path(), {"clock", "240"});
    bool partial = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!partial && std::chrono::steady_clock::now() < until) {
      for (const auto& n : dir.files()) partial = partial || n.rfind(".Time.txt.partial-", 0) == 0;
    }
    ::kill(first, SIGSTOP);
    ASSERT_TRUE(partial) << "the first run wrote no partial file";
    for (const auto& n : dir.files()) {
      if (n.find(".partial-") != std::string::npos) before.push_back(n);
    }
  }
  ASSERT_FALSE(before.empty()) << "the first run was never stopped while writing";
  std::vector<ino_t> inodes;
  for (const auto& n : before) {
    struct stat st {};
    ASSERT_EQ(::lstat((dir.path() / n).c_str(), &st), 0);
    inodes.push_back(st.st_ino);
  }
  const auto second = runProgram(dir.path(), {"clock", "24"});
  EXPECT_EQ(second.exitStatus, 3);
  for (std::size_t k = 0; k < before.size(); ++k) {
    struct stat st {};
    EXPECT_EQ(::lstat((dir.path() / before[k]).c_str(), &st), 0) << before[k] << " was removed";
    EXPECT_EQ(st.st_ino, inodes[k]) << before[k];
  }
  ::kill(first, SIGCONT);
  const auto out = test_support::finishProgram(first, dir.path());
  EXPECT_EQ(out.exitStatus, 0) << out.stderrText;
  EXPECT_FALSE(dir.exists("ReturnMsg.txt"));
  const std::string time = *dir.read("Time.txt"), data = *dir.read("Data.txt");
  EXPECT_GT(std::count(time.begin(), time.end(), '\n'), 10000);
  EXPECT_EQ(std::count(time.begin(), time.end(), '\n'), std::count(data.begin(), data.end(), '\n'));
  for (const auto& n : dir.files()) EXPECT_EQ(n.find(".partial-"), std::string::npos) << n;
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
