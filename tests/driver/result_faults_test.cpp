// Result files under hostile conditions, through the real program: a disk that fills while
// they are written, a FIFO or a symbolic link under a result's name, and kills at any moment.
// Each file must end up whole (new) or as it was before the run, never cut short.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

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
      // A successful run does not touch the report, link or not.
      EXPECT_TRUE(fs::is_symlink(dir.path() / "ReturnMsg.txt"));
    }
  }
}

// Kills at random moments, half of them while the temporary result files are being written:
// every result file is afterwards either the old one or the complete new one.
TEST(ResultFaults, KillAtAnyMomentLeavesEveryFileWholeOrAsItWas) {
  // About 28 MB of results (fewer under the sanitizers, which run several times slower).
  const char* hours = test_support::kAddressSanitizer ? "4000" : "12000";
  TempDir ref;
  writeClockJob(ref);
  ASSERT_EQ(runProgram(ref.path(), {"clock", hours}).exitStatus, 0);
  ASSERT_FALSE(ref.exists("ReturnMsg.txt"));
  const std::string newTime = *ref.read("Time.txt"), newData = *ref.read("Data.txt"),
                    newLd = *ref.read("LD.txt");
  const std::string inputLd = slurp(test_support::dataFile("clock/LD.txt"));
  std::mt19937 rng(11);
  int duringWrites = 0;
  for (int round = 0; round < 8; ++round) {
    TempDir dir;
    writeClockJob(dir);
    dir.write("Time.txt", "old time\n");
    dir.write("Data.txt", "old data\n");
    const pid_t pid = test_support::startProgram(dir.path(), {"clock", hours});
    if (round % 2 == 0) {
      // Wait for the first temporary file, then kill a little later.
      for (int k = 0; k < 20000; ++k) {
        bool writing = false;
        for (const auto& n : dir.files()) writing = writing || n.find(".partial-") != n.npos;
        if (writing) {
          ++duringWrites;
          break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 60000));
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 400000));
    }
    ::kill(pid, SIGKILL);
    test_support::finishProgram(pid, dir.path());
    const auto time = dir.read("Time.txt"), data = dir.read("Data.txt"), ld = dir.read("LD.txt");
    EXPECT_TRUE(time == "old time\n" || time == newTime) << "round " << round;
    EXPECT_TRUE(data == "old data\n" || data == newData) << "round " << round;
    EXPECT_TRUE(!ld || ld == inputLd || ld == newLd) << "round " << round;
  }
  EXPECT_GT(duringWrites, 0) << "no kill fell into the writes";
}

}  // namespace
