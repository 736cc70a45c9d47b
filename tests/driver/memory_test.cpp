// Runs that would outgrow the memory, through the real program under an address-space limit:
// a solution that blows up with each explicit method, a refine that alone exceeds the budget,
// and durations beyond any row count. Each ends with a clear report in bounded time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "support/test_support.h"

using test_support::runProgram;
using test_support::TempDir;
using test_support::writeClockJob;
using ::testing::HasSubstr;

namespace {

constexpr std::uint64_t kLimit = 512ull << 20;

test_support::RunLimits limited() {
  test_support::RunLimits l;
  l.addressSpaceBytes = kLimit;
  l.timeoutSeconds = 60;
  return l;
}

void setParam(const TempDir& dir, int line, const std::string& value) {
  std::string text = *dir.read("Params.txt"), out;
  int k = 1;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    const std::string l = text.substr(start, nl - start);
    out += (k == line ? value : l) + "\n";
    ++k;
    start = nl == std::string::npos ? text.size() : nl + 1;
  }
  dir.write("Params.txt", out);
}

std::size_t lines(const std::string& s) {
  return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
}

class BlowUp : public ::testing::TestWithParam<const char*> {};

// A sixth parameter of -50 makes the solution grow without bound: the run records rows until
// the tables hold what the memory budget allows, then stops early with every file written.
TEST_P(BlowUp, StopsEarlyAtTheMemoryBudgetWithTheResultsWritten) {
  if (test_support::kAddressSanitizer) GTEST_SKIP() << "no address-space limit under ASan";
  TempDir dir;
  writeClockJob(dir);
  setParam(dir, 6, "-50");
  dir.write("Settings.txt", std::string("solver=") + GetParam() +
                                "\nrelt=1e-6\nabst=1e-8\nmaxStep=0.5\nrefine=1\n");
  const auto out = runProgram(dir.path(), {"clock", "24"}, limited());
  ASSERT_FALSE(out.timedOut);
  EXPECT_EQ(out.exitStatus, 0) << out.stderrText;
  const auto msg = dir.read("ReturnMsg.txt");
  ASSERT_TRUE(msg) << out.stderrText;
  EXPECT_THAT(*msg, HasSubstr("The run stopped early at t = "));
  EXPECT_THAT(*msg, HasSubstr("as many as the memory budget of this run allows"));
  EXPECT_THAT(*msg, ::testing::Not(HasSubstr("bad_alloc")));
  const std::size_t rows = lines(*dir.read("Time.txt"));
  EXPECT_GT(rows, 10000u);
  EXPECT_EQ(lines(*dir.read("Data.txt")), rows);
  EXPECT_EQ(lines(*dir.read("LD.txt")), rows);
}

INSTANTIATE_TEST_SUITE_P(Explicit, BlowUp, ::testing::Values("ode45", "ode23", "ode113"));

struct Refused {
  const char* name;
  const char* hours;
  const char* settings;
  const char* says;
};

class RefusedUpFront : public ::testing::TestWithParam<Refused> {};

// Refused before any integration: nothing but the report is written.
TEST_P(RefusedUpFront, BeforeIntegrating) {
  if (test_support::kAddressSanitizer && std::string(GetParam().name) == "refine_alone") {
    GTEST_SKIP() << "no address-space limit under ASan";
  }
  TempDir dir;
  writeClockJob(dir);
  dir.write("Settings.txt", GetParam().settings);
  const auto out =
      runProgram(dir.path(), {"clock", GetParam().hours},
                 test_support::kAddressSanitizer ? test_support::RunLimits{} : limited());
  ASSERT_FALSE(out.timedOut);
  EXPECT_EQ(out.exitStatus, 0) << out.stderrText;
  const auto msg = dir.read("ReturnMsg.txt");
  ASSERT_TRUE(msg) << out.stderrText;
  EXPECT_THAT(*msg, HasSubstr("The run cannot fit in memory"));
  EXPECT_THAT(*msg, HasSubstr(GetParam().says));
  EXPECT_FALSE(dir.exists("Time.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Memory, RefusedUpFront,
    ::testing::Values(
        // One step of 1e6 rows is more than 512 MB allows, however large maxStep is.
        Refused{"refine_alone", "24",
                "solver=ode45\nrelt=1e-6\nabst=1e-8\nmaxStep=1e308\nrefine=1e6\n",
                "with refine=1e+06 every step alone"},
        // Durations whose row estimate is beyond every integer type: clamped, then refused.
        Refused{"duration_9e18", "9e18",
                "solver=ode45\nrelt=1e-6\nabst=1e-8\nmaxStep=1\nrefine=1\n", "maxStep=1"},
        Refused{"duration_1e300", "1e300",
                "solver=ode23\nrelt=1e-6\nabst=1e-8\nmaxStep=0.5\nrefine=2\n", "refine=2"}),
    [](const auto& info) { return std::string(info.param.name); });

// A huge MaxStep lets the up-front count pass; the budget stops the long run instead.
TEST(Memory, HugeMaxStepOverALongDurationStopsAtTheBudget) {
  if (test_support::kAddressSanitizer) GTEST_SKIP() << "no address-space limit under ASan";
  TempDir dir;
  writeClockJob(dir);
  dir.write("Settings.txt", "solver=ode45\nrelt=1e-3\nabst=1e-6\nmaxStep=1e308\nrefine=1\n");
  const auto out = runProgram(dir.path(), {"clock", "1e9"}, limited());
  ASSERT_FALSE(out.timedOut);
  EXPECT_EQ(out.exitStatus, 0) << out.stderrText;
  const auto msg = dir.read("ReturnMsg.txt");
  ASSERT_TRUE(msg) << out.stderrText;
  EXPECT_THAT(*msg, HasSubstr("as many as the memory budget of this run allows"));
  EXPECT_EQ(lines(*dir.read("Time.txt")), lines(*dir.read("Data.txt")));
}

// Under limits so tight that even small allocations fail, the report still says in plain words
// what was being done (and when, while integrating), never the bare "std::bad_alloc".
TEST(Memory, AllocationFailuresAnywhereGiveAPlainReport) {
  if (test_support::kAddressSanitizer) GTEST_SKIP() << "no address-space limit under ASan";
  for (const std::uint64_t megabytes : {7, 8, 10, 12, 16}) {
    TempDir dir;
    writeClockJob(dir);
    test_support::RunLimits l;
    l.addressSpaceBytes = megabytes << 20;
    l.timeoutSeconds = 60;
    const auto out = runProgram(dir.path(), {"clock", "2400"}, l);
    if (out.exitStatus == 127) continue;  // too little memory to start the program at all
    EXPECT_EQ(out.exitStatus, 0) << megabytes << " MB: " << out.stderrText;
    const auto msg = dir.read("ReturnMsg.txt");
    ASSERT_TRUE(msg) << megabytes << " MB: " << out.stderrText;
    EXPECT_THAT(*msg, ::testing::AnyOf(::testing::StartsWith("The memory ran out while "),
                                       ::testing::StartsWith("The run stopped early at t = ")))
        << megabytes << " MB";
    EXPECT_THAT(*msg, ::testing::Not(HasSubstr("bad_alloc")));
    EXPECT_THAT(out.stderrText, HasSubstr(*msg));
  }
}

}  // namespace
