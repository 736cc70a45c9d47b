// Result files under hostile conditions, through the real program: a disk that fills while
// they are written, a FIFO or a symbolic link under a result's name, and kills at any moment.
// Each file must end up whole (new) or as it was before the run, never cut short, and the
// directory never shows the results of two jobs, nor an earlier job's without a report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "context/return_msg.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using test_support::runProgram;
using test_support::TempDir;
using test_support::writeClockJob;
using ::testing::HasSubstr;

namespace {

// A tmpfs of a few pages mounted under a temporary directory for the test's life; needs root.
class SmallDisk {
 public:
  SmallDisk(const TempDir& parent, const char* size) : m_path(parent.path() / "disk") {
    fs::create_directory(m_path);
    if (geteuid() != 0) {
      m_why = "mounting a small tmpfs needs root";
    } else if (::mount("tmpfs", m_path.c_str(), "tmpfs", 0,
                       (std::string("size=") + size).c_str()) != 0) {
      m_why = std::string("mounting a small tmpfs failed: ") + std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (m_why.empty()) ::umount2(m_path.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return m_why.empty(); }
  const std::string& why() const { return m_why; }
  const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
  std::string m_why;
};

// The job's files written into a directory that is not a TempDir (the mounted disk).
void writeClockJobAt(const fs::path& dir) {
  for (const char* f : {"Settings.txt", "Params.txt", "States.txt", "LD.txt", "clock.ops"}) {
    fs::copy_file(test_support::dataFile(std::string("clock/") + f), dir / f);
  }
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ResultFaults, DiskFullDuringTheWritesKeepsTheOldResultsAndReportsTheCause) {
  TempDir dir;
  SmallDisk disk(dir, "256k");  // the inputs and Time.txt fit, Data.txt (680 kB) does not
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  writeClockJobAt(disk.path());
  std::ofstream(disk.path() / "Time.txt") << "old time\n";
  std::ofstream(disk.path() / "Data.txt") << "old data\n";
  const auto out = runProgram(disk.path(), {"clock", "240"});
  EXPECT_EQ(out.exitStatus, 0) << out.stderrText;
  EXPECT_EQ(slurp(disk.path() / "Time.txt"), "old time\n");
  EXPECT_EQ(slurp(disk.path() / "Data.txt"), "old data\n");
  const std::string msg = slurp(disk.path() / "ReturnMsg.txt");
  EXPECT_THAT(msg, HasSubstr("Data.txt: No space left on device."));
  EXPECT_THAT(out.stderrText, HasSubstr(msg));
  // No temporary file and no lock file is left behind.
  EXPECT_EQ(namesIn(disk.path()),
            (std::vector<std::string>{"Data.txt", "ReturnMsg.txt", "Time.txt", "clock.ops"}));
}

TEST(ResultFaults, ReportThatCannotBeWrittenLeavesTheFirstErrorOnStandardError) {
  TempDir dir;
  SmallDisk disk(dir, "64k");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  {
    std::ofstream fill(disk.path() / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (fill.write(block.data(), block.size()) && fill.flush()) {
    }
  }
  // No Settings.txt: the run fails at once, and the full disk refuses the report.
  const auto out = runProgram(disk.path(), {"clock", "24"});
  EXPECT_NE(out.exitStatus, 0);
  EXPECT_THAT(out.stderrText, HasSubstr("File not found."));
  EXPECT_THAT(out.stderrText, HasSubstr("ReturnMsg.txt could not be written"));
  EXPECT_THAT(out.stderrText, HasSubstr("No space left on device"));
  EXPECT_EQ(namesIn(disk.path()), (std::vector<std::string>{"filler"}));
}

TEST(ResultFaults, ReportOntoADirectoryFailsWithBothMessages) {
  TempDir dir;
  fs::create_directory(dir.path() / "ReturnMsg.txt");
  const auto out = runProgram(dir.path(), {"clock", "24"});
  EXPECT_EQ(out.exitStatus, 1);
  EXPECT_THAT(out.stderrText, HasSubstr("File not found.\n"));
  EXPECT_THAT(out.stderrText, HasSubstr("ReturnMsg.txt could not be written: Cannot replace "
                                        "ReturnMsg.txt: Is a directory."));
}

// FIFOs with no reader and links to a file outside the directory, under result names.
TEST(ResultFaults, FifosAndSymlinksAtResultNamesAreReplacedNotWrittenThrough) {
  TempDir outside;
  outside.write("precious", "keep me\n");
  const fs::path target = outside.path() / "precious";
  for (const bool failing : {false, true}) {
    TempDir dir;
    if (!failing) writeClockJob(dir);
    ASSERT_EQ(::mkfifo((dir.path() / "Time.txt").c_str(), 0644), 0);
    fs::create_symlink(target, dir.path() / "Data.txt");
    if (failing) {
      ASSERT_EQ(::mkfifo((dir.path() / "ReturnMsg.txt").c_str(), 0644), 0);
    } else {
      fs::create_symlink(target, dir.path() / "ReturnMsg.txt");
    }
    test_support::RunLimits limits;
    limits.timeoutSeconds = 30;
    const auto out = runProgram(dir.path(), {"clock", "24"}, limits);
    ASSERT_FALSE(out.timedOut) << "the run blocked on a FIFO";
    EXPECT_EQ(out.exitStatus, 0) << out.stderrText;
    EXPECT_EQ(*outside.read("precious"), "keep me\n");
    if (failing) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path() / "ReturnMsg.txt")));
      EXPECT_EQ(dir.read("ReturnMsg.txt"), "File not found.");
    } else {
      for (const char* f : {"Time.txt", "Data.txt"}) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path() / f))) << f;
      }
      const std::string time = *dir.read("Time.txt"), data = *dir.read("Data.txt");
      EXPECT_GT(std::count(time.begin(), time.end(), '\n'), 10);
      EXPECT_EQ(std::count(time.begin(), time.end(), '\n'),
                std::count(data.begin(), data.end(), '\n'));
      // The report's link is replaced, not written through, and a successful run leaves no
      // report of its own.
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "ReturnMsg.txt")));
    }
  }
}

// The names in the directory that are hidden partial files of a run.
std::vector<std::string> partialFiles(const TempDir& dir) {
  std::vector<std::string> found;
  for (const auto& n : dir.files()) {
    if (n.find(".partial-") != std::string::npos) found.push_back(n);
  }
  return found;
}

using Clock = std::chrono::steady_clock;

// Waits until the run writes a partial Time.txt not among `before` (the run holds the lock
// and has begun to write its results); false when it does not within 20 s.
bool waitForNewPartial(const TempDir& dir, const std::vector<std::string>& before) {
  for (const auto until = Clock::now() + std::chrono::seconds(20); Clock::now() < until;) {
    for (const auto& n : partialFiles(dir)) {
      if (n.rfind(".Time.txt.", 0) == 0 &&
          std::find(before.begin(), before.end(), n) == before.end())
        return true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return false;
}

// A clock job whose results are large (about 4 MB, less under the sanitizers) but quick to
// write: many refined rows over a short run.
void writeWideJob(const TempDir& dir) {
  writeClockJob(dir);
  dir.write("Settings.txt",
            std::string("solver=ode45\nrelt=1e-6\nabst=1e-8\nmaxStep=0.5\nrefine=") +
                (test_support::kAddressSanitizer ? "4" : "12") + "\n");
}

// 24 SIGKILLs spread over the write phase, and 8 more at random moments of the whole run, one
// after the other in one directory that holds the results and the report of an earlier job
// (including a ParamVals.txt this job does not write). Each leaves either this job's complete set
// and no report, or the report that the run did not finish beside files that are each whole and all
// of one job, or (killed before it began) the directory as it was; the partial files of a
// killed run are removed by the next run before it writes its own.
TEST(ResultFaults, KillsDuringTheWritesLeaveTheNewSetOrAReportNeverAMix) {
  TempDir ref;
  writeWideJob(ref);
  const auto runFrom = Clock::now();
  const pid_t refPid = test_support::startProgram(ref.path(), {"clock", "120"});
  ASSERT_TRUE(waitForNewPartial(ref, {}));
  const auto writesFrom = Clock::now();
  ASSERT_EQ(test_support::finishProgram(refPid, ref.path()).exitStatus, 0);
  const double writeSeconds = std::chrono::duration<double>(Clock::now() - writesFrom).count();
  const double runSeconds = std::chrono::duration<double>(Clock::now() - runFrom).count();
  const std::string inputLd = slurp(test_support::dataFile("clock/LD.txt"));
  ASSERT_FALSE(ref.exists("ReturnMsg.txt"));
  const std::map<std::string, std::string> fresh = {{"Time.txt", *ref.read("Time.txt")},
                                                    {"Data.txt", *ref.read("Data.txt")},
                                                    {"LD.txt", *ref.read("LD.txt")}};
  const std::map<std::string, std::string> earlier = {{"Time.txt", "old time\n"},
                                                      {"Data.txt", "old data\n"},
                                                      {"LD.txt", "old ld\n"},
                                                      {"ParamVals.txt", "old params\n"}};
  const std::string kEarlierReport = "the earlier job's report";
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> within(0, 1);
  int complete = 0, reported = 0, untouched = 0;
  TempDir dir;
  for (int kill = 0; kill < 32; ++kill) {
    const bool inWrites = kill < 24;
    for (const auto& [name, text] : earlier) dir.write(name, text);
    dir.write("ReturnMsg.txt", kEarlierReport);
    writeWideJob(dir);
    const std::vector<std::string> stale = partialFiles(dir);
    const pid_t pid = test_support::startProgram(dir.path(), {"clock", "120"});
    if (inWrites) {
      ASSERT_TRUE(waitForNewPartial(dir, stale)) << "kill " << kill;
      for (const auto& n : stale) EXPECT_FALSE(dir.exists(n)) << n << " outlived the next run";
    }
    // In the writes, the k-th of 24 equal slices of the phase, at a random point inside it.
    std::this_thread::sleep_for(std::chrono::duration<double>(
        inWrites ? writeSeconds * (kill + within(rng)) / 24 : runSeconds * within(rng)));
    ::kill(pid, SIGKILL);
    test_support::finishProgram(pid, dir.path());

    const auto report = dir.read("ReturnMsg.txt");
    int fromEarlier = 0, fromThis = 0;
    for (const char* name : {"Time.txt", "Data.txt", "LD.txt", "ParamVals.txt"}) {
      const auto text = dir.read(name);
      if (!text) continue;
      const bool isEarlier = earlier.count(name) && *text == earlier.at(name);
      const bool isThis = fresh.count(name) && *text == fresh.at(name);
      if (!isEarlier && !isThis && *text == inputLd) continue;  // the input, not read yet
      EXPECT_TRUE(isEarlier || isThis) << name << " is cut short, kill " << kill;
      fromEarlier += isEarlier;
      fromThis += isThis;
    }
    if (report == kEarlierReport) {
      ++untouched;  // killed before it put up its report: it had read nothing
      EXPECT_TRUE(dir.exists("Settings.txt")) << "kill " << kill;
      EXPECT_EQ(fromEarlier, 3) << "kill " << kill;
      EXPECT_FALSE(inWrites) << "kill " << kill;
    } else if (!report) {
      ++complete;
      EXPECT_EQ(fromThis, 3) << "kill " << kill << ": no report, yet not this job's full set";
      EXPECT_EQ(fromEarlier, 0) << "kill " << kill;
    } else {
      ++reported;
      EXPECT_EQ(*report, context::kRunNotFinished) << "kill " << kill;
      EXPECT_TRUE(fromEarlier == 0 || fromThis == 0) << "kill " << kill << ": files of two jobs";
    }
  }
  EXPECT_GT(reported, 0) << "no kill fell into the writes";
  // The next run that finishes takes away what the killed ones left.
  for (const auto& [name, text] : earlier) dir.write(name, text);
  dir.write("ReturnMsg.txt", kEarlierReport);
  writeWideJob(dir);
  ASSERT_EQ(runProgram(dir.path(), {"clock", "120"}).exitStatus, 0);
  EXPECT_FALSE(dir.exists("ReturnMsg.txt"));
  EXPECT_FALSE(dir.exists("ParamVals.txt"));
  for (const auto& [name, text] : fresh) EXPECT_EQ(dir.read(name), text) << name;
  EXPECT_THAT(partialFiles(dir), ::testing::IsEmpty());
  std::printf(
      "32 kills: %d left the complete set, %d a report, %d the directory untouched "
      "(run %.3f s, write phase %.3f s)\n",
      complete, reported, untouched, runSeconds, writeSeconds);
}

// The model time of a report "The run stopped early at t = ... h".
double stoppedAt(const std::string& report) {
  const auto at = report.find("t = ");
  return at == std::string::npos ? std::nan("") : std::strtod(report.c_str() + at + 4, nullptr);
}

// Waits until a started run has put up its report that it did not finish.
bool waitForRunning(const TempDir& dir) {
  for (const auto until = Clock::now() + std::chrono::seconds(20); Clock::now() < until;) {
    if (dir.read("ReturnMsg.txt") == context::kRunNotFinished) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

class StopSignals : public ::testing::TestWithParam<std::pair<int, const char*>> {};

// A signal stops the run at its next step: the files hold the rows up to there (the last time
// is the one the report names), and the report names the signal.
TEST_P(StopSignals, StopTheRunWithAReportNamingTheSignalAndTheTime) {
  const auto [sig, name] = GetParam();
  TempDir dir;
  writeClockJob(dir);
  const pid_t pid = test_support::startProgram(dir.path(), {"clock", "24000"});
  ASSERT_TRUE(waitForRunning(dir));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // into the integration, mostly
  ::kill(pid, sig);
  const auto out = test_support::finishProgram(pid, dir.path());
  EXPECT_EQ(out.exitStatus, 0) << "signal " << out.signal;
  const std::string report = dir.read("ReturnMsg.txt").value_or("");
  EXPECT_THAT(report, ::testing::StartsWith("The run stopped early at t = "));
  EXPECT_THAT(report, HasSubstr(std::string("it received ") + name + ", a request to stop."));
  const std::string time = *dir.read("Time.txt"), data = *dir.read("Data.txt");
  const auto rows = std::count(time.begin(), time.end(), '\n');
  EXPECT_EQ(rows, std::count(data.begin(), data.end(), '\n'));
  EXPECT_THAT(report, HasSubstr("hold the " + std::to_string(rows) + " rows"));
  const std::string last = time.substr(time.rfind('\n', time.size() - 2) + 1);
  const double t = stoppedAt(report);
  EXPECT_GE(t, 0);  // 0 when the signal came while the inputs were read
  EXPECT_LT(t, 24000);
  char expected[64];
  std::snprintf(expected, sizeof expected, "%f\n", t);
  EXPECT_EQ(last, expected);
  EXPECT_FALSE(dir.exists(".vantik_03_b.lock"));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignals,
                         ::testing::Values(std::pair{SIGTERM, "SIGTERM"},
                                           std::pair{SIGINT, "SIGINT"},
                                           std::pair{SIGHUP, "SIGHUP"}),
                         [](const auto& info) { return std::string(info.param.second); });

// A signal during a periodic-orbit search ends the run when the search returns, with a report
// naming the signal, and publishes nothing. The run is held (SIGSTOP) while the signal is
// sent, so that it arrives before the search has ended; a try where the search had ended
// already is made again.
TEST(ResultFaults, ASignalDuringAnOrbitSearchEndsTheRunWithoutResults) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    TempDir dir;
    writeClockJob(dir);
    ASSERT_EQ(runProgram(dir.path(), {"clock", "24"}).exitStatus, 0);  // the seed
    writeClockJob(dir);
    dir.write("Settings.txt", "solver=bvp4c\nNMax=1000\n");
    const pid_t pid = test_support::startProgram(dir.path(), {"clock", "24"});
    ASSERT_TRUE(waitForRunning(dir));
    ::kill(pid, SIGSTOP);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
    const bool searching =
        WIFSTOPPED(status) && dir.read("ReturnMsg.txt") == context::kRunNotFinished;
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGCONT);
    const auto out = test_support::finishProgram(pid, dir.path());
    if (!searching) continue;
    EXPECT_EQ(out.exitStatus, 0) << out.stderrText;
    EXPECT_EQ(dir.read("ReturnMsg.txt"),
              "The run received SIGTERM, a request to stop, during the periodic-orbit search; no "
              "result file was written.");
    EXPECT_FALSE(dir.exists("Time.txt"));
    EXPECT_FALSE(dir.exists("Data.txt"));
    return;
  }
  FAIL() << "the search always ended before the run could be held";
}

// An early stop puts up its own report before its results take their names: a kill at the
// first sign of the new files finds that report, never a complete-looking set without one.
TEST(ResultFaults, AnEarlyStopsReportIsInPlaceBeforeItsResults) {
  TempDir dir;
  writeClockJob(dir);
  dir.write("Time.txt", "old time\n");
  struct stat old {};
  ASSERT_EQ(::lstat((dir.path() / "Time.txt").c_str(), &old), 0);
  const pid_t pid = test_support::startProgram(dir.path(), {"clock", "24000"});
  ASSERT_TRUE(waitForRunning(dir));
  ::kill(pid, SIGTERM);
  bool published = false;
  for (const auto until = Clock::now() + std::chrono::seconds(20);
       !published && Clock::now() < until;) {
    struct stat now {};
    published = ::lstat((dir.path() / "Time.txt").c_str(), &now) != 0 || now.st_ino != old.st_ino;
  }
  ::kill(pid, SIGKILL);
  test_support::finishProgram(pid, dir.path());
  ASSERT_TRUE(published);
  EXPECT_THAT(dir.read("ReturnMsg.txt").value_or("no report"),
              ::testing::StartsWith("The run stopped early at t = "));
}

struct MaskCase {
  mode_t mask;
  bool failing;
};

class UmaskModes : public ::testing::TestWithParam<MaskCase> {};

// The result files and the report get the mode a plain create gives: 0666 less the umask.
TEST_P(UmaskModes, ResultFilesAndTheReportKeepTheModeTheUmaskGives) {
  const auto [mask, failing] = GetParam();
  TempDir dir;
  if (!failing) writeClockJob(dir);
  const mode_t before = ::umask(mask);
  const auto out = runProgram(dir.path(), {"clock", "24"});
  ::umask(before);
  ASSERT_EQ(out.exitStatus, 0) << out.stderrText;
  const std::vector<std::string> names =
      failing ? std::vector<std::string>{"ReturnMsg.txt"}
              : std::vector<std::string>{"Time.txt", "Data.txt", "LD.txt"};
  for (const auto& name : names) {
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask) << name << " under umask 0" << std::oct << mask;
  }
}

INSTANTIATE_TEST_SUITE_P(Masks, UmaskModes,
                         ::testing::Values(MaskCase{022, false}, MaskCase{027, false},
                                           MaskCase{002, false}, MaskCase{077, false},
                                           MaskCase{0, true}, MaskCase{027, true}),
                         [](const auto& info) {
                           char name[32];
                           std::snprintf(name, sizeof name, "umask_%03o_%s",
                                         static_cast<unsigned>(info.param.mask),
                                         info.param.failing ? "failing" : "run");
                           return std::string(name);
                         });

}  // namespace
