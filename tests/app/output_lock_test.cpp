// One writer per output folder: every command that writes into a folder refuses at once while
// another holds it, and a link planted at the lock's name is never followed.
#include "app/output_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "scan/slurm.h"
#include "support/test_support.h"

using test_support::TempDir;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

namespace {

// Follows one folder through being made, held, refused, released and taken again. The flag decides
// about a folder that doesn't exist: true creates it, here two levels deep, and false throws.
TEST(OutputLock, ASecondHolderIsRefusedUntilTheFirstEnds) {
  TempDir dir;
  const fs::path out = dir.path() / "made" / "here";
  {
    // The inner block bounds this lock's life, so the checks after it see the folder released.
    const app::OutputLock first(out, true);
    EXPECT_TRUE(fs::is_directory(out));
    // Caught by hand instead of with EXPECT_THROW, because the message is checked as well as the
    // type.
    try {
      const app::OutputLock second(out, false);
      FAIL() << "a second lock was taken";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr("Another vantik command is writing into the output folder"));
    }
  }
  EXPECT_FALSE(fs::exists(out / app::kOutputLockFile)) << "the lock file outlives its holder";
  EXPECT_NO_THROW(app::OutputLock(out, false));
  EXPECT_THROW(app::OutputLock(dir.path() / "missing", false), std::runtime_error);
}

TEST(OutputLock, ALinkAtTheLocksNameIsNotFollowed) {
  TempDir dir, victim;
  const fs::path target = victim.path() / "precious.txt";
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // the lock is tried.
  std::ofstream(target) << "keep";
  fs::create_symlink(target, dir.path() / app::kOutputLockFile);
  try {
    const app::OutputLock lock(dir.path(), false);
    FAIL() << "the lock went through a link";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("is a symbolic link"));
  }
  std::ifstream in(target);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "keep");
}

// Each writing command refuses before any work while the folder is held, and writes nothing.
TEST(OutputLock, EveryWritingCommandRefusesAHeldFolderAtOnce) {
  // Job and output are separate folders, so the job's own files don't appear in the listing
  // checked after each command.
  TempDir job, out;
  test_support::writeClockJob(job);
  const std::string j = job.path().string(), o = out.path().string();
  const std::vector<std::vector<std::string>> commands = {
      {"run", j, "--tmax", "24"},
      {"orbit", j},
      {"orbit", j, "--free"},
      {"prc", j},
      {"rhythm", j},
      {"sensitivity", j},
      {"jetlag", j},
      {"continue", j, "--param", "P13", "--to", "0.5"},
      {"entrainment", j, "--T", "23:25", "--light", "1:1"},
  };
  // Held by the test process through the whole loop, so each command meets a lock owned by another
  // process.
  const app::OutputLock held(out.path(), false);
  // A copy, because the program and the output option are added around each command. The trace
  // takes c[0] before the insertion, while it is still the command's name.
  for (std::vector<std::string> c : commands) {
    SCOPED_TRACE(c[0]);
    c.insert(c.begin(), VANTIK_USER_BINARY);
    c.insert(c.end(), {"--out", o});
    const scan::ProcessOutput r = scan::runProcess(c);
    EXPECT_NE(r.status, 0);
    EXPECT_THAT(r.err, HasSubstr("Another vantik command is writing into the output folder"));
    // The lock file alone must remain: a refused command adds nothing and doesn't remove the
    // holder's file either.
    EXPECT_EQ(out.files(), std::vector<std::string>{app::kOutputLockFile});
  }
}

}  // namespace
