// Hostile inputs through the real program: files far larger than memory, files that grow while
// read, files of blank lines, numbers run into other characters, lone carriage returns and
// settings too long to echo.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/test_support.h"

namespace fs = std::filesystem;
using test_support::runProgram;
using test_support::TempDir;
using test_support::writeClockJob;
using ::testing::HasSubstr;

namespace {

TEST(InputFaults, HugeSparseFileIsRefusedWithItsSizeAndTheLimitBeforeReading) {
  TempDir dir;
  writeClockJob(dir);
  fs::resize_file(dir.path() / "Params.txt", 100ull << 30);  // 100 GiB, almost all holes
  const auto out = runProgram(dir.path(), {"clock", "24"});
  EXPECT_EQ(out.exitStatus, 0);
  const auto msg = dir.read("ReturnMsg.txt");
  ASSERT_TRUE(msg);
  EXPECT_THAT(*msg, ::testing::MatchesRegex("Params.txt is 107374182400 bytes long, more than the "
                                            "[0-9]+ bytes an input file may have within the "
                                            "memory of this run."));
  EXPECT_EQ(fs::file_size(dir.path() / "Params.txt"), 100ull << 30);  // left in place
  EXPECT_LT(out.maxRssKb, 200 * 1024);
}

TEST(InputFaults, FileThatGrowsWhileReadIsRefused) {
  TempDir dir;
  writeClockJob(dir);
  const fs::path params = dir.path() / "Params.txt";
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    // Like `yes 1 > Params.txt`: appends for as long as it lives.
    std::FILE* f = std::fopen(params.c_str(), "a");
    const std::string block = [] {
      std::string b;
      for (int k = 0; k < 1 << 16; ++k) b += "1\n";
      return b;
    }();
    while (f && std::fwrite(block.data(), 1, block.size(), f) == block.size()) std::fflush(f);
    _exit(0);
  }
  while (fs::file_size(params) < (1u << 20))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  test_support::RunLimits limits;
  limits.timeoutSeconds = 60;
  const auto out = runProgram(dir.path(), {"clock", "24"}, limits);
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  ASSERT_FALSE(out.timedOut);
  const auto msg = dir.read("ReturnMsg.txt");
  ASSERT_TRUE(msg);
  EXPECT_THAT(*msg, HasSubstr("Params.txt grew while it was read"));
  EXPECT_TRUE(dir.exists("Params.txt"));
}

// Memory follows the numbers kept, not the blank lines around them.
TEST(InputFaults, FilesOfBlankLinesAreReadInLittleMemory) {
  for (const char* file : {"LD.txt", "Settings.txt"}) {
    TempDir dir;
    writeClockJob(dir);
    {
      // Written in pieces: the test's own memory shows in the child's peak until its exec.
      std::ofstream out(dir.path() / file, std::ios::app | std::ios::binary);
      const std::string block(1 << 20, '\n');
      for (int k = 0; k < 16; ++k) out << block;
    }
    const auto out = runProgram(dir.path(), {"clock", "24"});
    EXPECT_EQ(out.exitStatus, 0) << file;
    EXPECT_FALSE(dir.exists("ReturnMsg.txt")) << file << ": " << *dir.read("ReturnMsg.txt");
    EXPECT_TRUE(dir.exists("Time.txt")) << file;
    EXPECT_LT(out.maxRssKb, 48 * 1024) << file;  // whole-file reading took 270 MB
  }
}

struct Trailing {
  const char* file;
  const char* last;
  const char* shown;
};

class TrailingText : public ::testing::TestWithParam<Trailing> {};

// A last number run into other characters was read as its leading part and the run succeeded.
TEST_P(TrailingText, AfterTheLastNumberIsRefusedWithFileLineAndText) {
  const auto [file, last, shown] = GetParam();
  TempDir dir;
  writeClockJob(dir);
  std::string text = *dir.read(file);
  const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  text.erase(text.rfind('\n', text.size() - 2) + 1);
  text += std::string(last) + "\n";
  dir.write(file, text);
  runProgram(dir.path(), {"clock", "24"});
  const auto msg = dir.read("ReturnMsg.txt");
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg, std::string(file) + ", line " + std::to_string(lines) + ": \"" + shown +
                      "\" is not a number: a number must be followed by white space or the "
                      "line end.");
  EXPECT_TRUE(dir.exists(file));
  EXPECT_FALSE(dir.exists("Time.txt"));
}

INSTANTIATE_TEST_SUITE_P(Numbers, TrailingText,
                         ::testing::Values(Trailing{"Params.txt", "0x1.8p1", "0x1.8p1"},
                                           Trailing{"Params.txt", "1,069", "1,069"},
                                           Trailing{"Params.txt", "1e5e5", "1e5e5"},
                                           Trailing{"States.txt", "1,5", "1,5"},
                                           Trailing{"States.txt", "0x1.8p1", "0x1.8p1"},
                                           Trailing{"LD.txt", "240 1,0", "1,0"}),
                         [](const auto& info) {
                           std::string n =
                               std::string(info.param.file).substr(0, 2) + "_" + info.param.last;
                           for (char& c : n)
                             c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return n;
                         });

// Old Mac files end their lines with a lone carriage return; such a LD.txt was read as one row
// of 401 values (constant light) and the run passed for a success.
TEST(InputFaults, LoneCarriageReturnsAreLineEndsInEveryInput) {
  TempDir lf, cr;
  writeClockJob(lf);
  writeClockJob(cr);
  for (const TempDir* dir : {&lf, &cr}) dir->write("clock.stpt", "1 12 0.5 f\n3 30 2 a\n");
  for (const auto& f : cr.files()) {
    std::string text = *cr.read(f);
    std::replace(text.begin(), text.end(), '\n', '\r');
    cr.write(f, text);
  }
  ASSERT_EQ(runProgram(lf.path(), {"clock", "48"}).exitStatus, 0);
  ASSERT_EQ(runProgram(cr.path(), {"clock", "48"}).exitStatus, 0);
  ASSERT_FALSE(cr.exists("ReturnMsg.txt")) << *cr.read("ReturnMsg.txt");
  for (const char* f : {"Time.txt", "Data.txt", "LD.txt"}) {
    EXPECT_EQ(cr.read(f), lf.read(f)) << f;
  }
}

TEST(InputFaults, EchoedValuesAreCutWithTheirFullLength) {
  TempDir dir;
  writeClockJob(dir);
  dir.write("Settings.txt", "relt=1e-6\nabst=1e-8\nmaxStep=0.5\nrefine=1\nsolver=" +
                                std::string(100000000, 'z') + "\n");
  runProgram(dir.path(), {"clock", "24"});
  const auto msg = dir.read("ReturnMsg.txt");
  ASSERT_TRUE(msg);
  EXPECT_LT(msg->size(), 300u);
  EXPECT_THAT(*msg, HasSubstr("\"" + std::string(60, 'z') + "\"... (100000000 characters)"));
}

}  // namespace
