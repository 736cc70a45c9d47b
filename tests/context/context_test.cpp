// The ground floor's helpers: message pieces, conversions defined for every double, the memory
// budget and files replaced whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "context/atomic_file.h"
#include "context/convert.h"
#include "context/memory_budget.h"
#include "context/message.h"
#include "context/table.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// Feeds the helpers values at and just past their limits and compares the results exactly. The
// file tests work in temporary folders and look at the folder's listing as well as the content, so
// a leftover temporary counts as a failure. Two tests change state of the whole process, the
// address-space limit and the current folder; they put it back before they check results, so that
// a failed expectation can't leave it changed for later tests.
TEST(Message, NumbersInTheShortestFormThatReadsBack) {
  const std::pair<double, const char*> cases[] = {
      {0.5, "0.5"},      {240, "240"},          {1e6, "1e+06"},
      {1e308, "1e+308"}, {-2.5e-7, "-2.5e-07"}, {0.1 + 0.2, "0.30000000000000004"},
      {NAN, "nan"},      {-INFINITY, "-inf"},
  };
  for (auto [v, text] : cases) EXPECT_EQ(context::num(v), text);
}

TEST(Message, EchoedValuesAreCutToSixtyCharactersWithTheirLength) {
  EXPECT_EQ(context::cut("ode45"), "ode45");
  EXPECT_EQ(context::cut(std::string(60, 'a')), std::string(60, 'a'));
  // Sixty characters pass whole; the 61st brings the cut, and the length given is that of the full
  // value.
  EXPECT_EQ(context::cut(std::string(61, 'a')), std::string(60, 'a') + "... (61 characters)");
  // The quote and the newline become hex escapes, so the echoed value stays on one line and its
  // closing quote can't be mistaken.
  EXPECT_EQ(context::quoted("a\"b\n"), "\"a\\x22b\\x0A\"");
  EXPECT_EQ(context::quoted(std::string(1000, 'q')),
            "\"" + std::string(60, 'q') + "\"... (1000 characters)");
}

TEST(Convert, ClampedCastIsDefinedForEveryDouble) {
  using context::clampedCast;
  constexpr auto sizeMax = std::numeric_limits<std::size_t>::max();
  // About 1.875e19, just above the 1.845e19 that 64 bits hold.
  EXPECT_EQ(clampedCast<std::size_t>(9e18 * 50 / 24), sizeMax);
  EXPECT_EQ(clampedCast<std::size_t>(1e300), sizeMax);
  EXPECT_EQ(clampedCast<std::size_t>(INFINITY), sizeMax);
  EXPECT_EQ(clampedCast<std::size_t>(-1), 0u);
  // NaN compares false with every bound, so range checks alone would let it through to an
  // undefined cast.
  EXPECT_EQ(clampedCast<std::size_t>(NAN), 0u);
  // This is 2^64 - 2048, the largest double below 2^64, and must pass unchanged. The maximum of
  // size_t itself rounds up to 2^64 as a double, so the upper check has to treat equality as too
  // large.
  EXPECT_EQ(clampedCast<std::size_t>(18446744073709549568.0), 18446744073709549568u);
  EXPECT_EQ(clampedCast<long>(-1e300), std::numeric_limits<long>::min());
  EXPECT_EQ(clampedCast<long>(9.3e18), std::numeric_limits<long>::max());
  // In range, the fraction is dropped toward zero as in a plain cast: -2, not -3.
  EXPECT_EQ(clampedCast<int>(-2.9), -2);
  EXPECT_EQ(clampedCast<int>(3e9), std::numeric_limits<int>::max());
}

TEST(MemoryBudget, CgroupLimitTexts) {
  EXPECT_EQ(context::parseCgroupLimit("536870912\n"), 536870912u);
  EXPECT_EQ(context::parseCgroupLimit("max\n"), std::nullopt);
  EXPECT_EQ(context::parseCgroupLimit("9223372036854771712\n"), std::nullopt);  // v1: none
  EXPECT_EQ(context::parseCgroupLimit(""), std::nullopt);
  // Anything but a newline after the digits voids the text; it isn't read as 12.
  EXPECT_EQ(context::parseCgroupLimit("12 kB"), std::nullopt);
}

TEST(MemoryBudget, FollowsTheAddressSpaceLimit) {
  if (test_support::kAddressSanitizer) GTEST_SKIP() << "no address-space limit under ASan";
  const std::uint64_t physical = static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) *
                                 static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  EXPECT_LE(context::memoryBudget(), physical);
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
  struct rlimit low = old;
  // 3 GiB. Only the soft limit is lowered, because a process without privileges can't raise its
  // hard limit again.
  low.rlim_cur = 3ull << 30;
  // A soft limit above the hard one would be refused by setrlimit.
  if (old.rlim_max != RLIM_INFINITY && old.rlim_max < low.rlim_cur) GTEST_SKIP();
  ASSERT_EQ(setrlimit(RLIMIT_AS, &low), 0);
  // All three readings are taken while the low limit holds, and the old limit returns before
  // anything is compared.
  const std::uint64_t budget = context::memoryBudget();
  const std::uint64_t tables = context::tableBudget(), inputs = context::inputLimit();
  setrlimit(RLIMIT_AS, &old);
  // With at least 3 GiB of memory the budget is 3221225472 bytes, which gives 536870912 for tables
  // and 201326592 for inputs.
  EXPECT_EQ(budget, std::min<std::uint64_t>(physical, 3ull << 30));
  EXPECT_EQ(tables, budget / 6);
  EXPECT_EQ(inputs, budget / 16);
}

TEST(AtomicFile, ReplacesWholeOrLeavesTheOldFile) {
  test_support::TempDir dir;
  const std::string name = (dir.path() / "Data.txt").string();
  dir.write("Data.txt", "old");
  {
    // Leaves its scope without finish or publish, so the destructor must remove the temporary.
    context::AtomicFile f(name);
    f.write("new, but never finished");
    EXPECT_EQ(dir.files().size(), 2u);  // the temporary beside the old file
  }
  EXPECT_EQ(dir.files(), std::vector<std::string>{"Data.txt"});
  EXPECT_EQ(dir.read("Data.txt"), "old");
  // A link is replaced, not written through.
  dir.write("target", "outside");
  fs::remove(dir.path() / "Data.txt");
  fs::create_symlink(dir.path() / "target", dir.path() / "Data.txt");
  context::writeFileAtomically(name, "new");
  EXPECT_FALSE(fs::is_symlink(dir.path() / "Data.txt"));
  EXPECT_EQ(dir.read("Data.txt"), "new");
  EXPECT_EQ(dir.read("target"), "outside");
  EXPECT_EQ(dir.files(), (std::vector<std::string>{"Data.txt", "target"}));
}

TEST(AtomicFile, AWriteOutStartedEarlyAndARepeatedFinishPublishTheWholeContent) {
  test_support::TempDir dir;
  const std::string name = (dir.path() / "Time.txt").string();
  dir.write("Time.txt", "old");
  context::AtomicFile f(name);
  f.write("0.000000\n");
  f.startWriteBack();
  f.write("1.000000\n");  // still open: more may follow the hint
  f.startWriteBack();
  f.finish();
  f.finish();
  // finish, even when repeated, leaves the old file in place; only publish puts the new content
  // under the name.
  EXPECT_EQ(dir.read("Time.txt"), "old");
  f.publish();
  EXPECT_EQ(dir.read("Time.txt"), "0.000000\n1.000000\n");
  EXPECT_EQ(dir.files(), std::vector<std::string>{"Time.txt"});
}

// Rows written at the end, past it (the gap filled with zeros) and inside, for a column and a
// wider table; a row of the wrong width is refused.
TEST(Table, RowsAreWrittenWhereverTheyFallAndGapsHoldZeros) {
  for (std::size_t cols : {1u, 3u}) {
    context::Table t(1, cols);
    std::vector<double> a(cols), b(cols);
    for (std::size_t j = 0; j < cols; ++j) {
      // Values differ by column and between a and b, so a misplaced cell shows.
      a[j] = 1.5 + static_cast<double>(j);
      b[j] = -2.0 - static_cast<double>(j);
    }
    // The table starts with one zero row, so this becomes row 1. Writing row 4 then makes five
    // rows, with 2 and 3 as the gap, and writing row 0 replaces the first without adding any.
    t.appendRow(a);
    t.setRow(4, b);
    t.setRow(0, b);
    ASSERT_EQ(t.rows(), 5u) << cols;
    for (std::size_t j = 0; j < cols; ++j) {
      EXPECT_EQ(t.at(0, j), b[j]) << cols;
      EXPECT_EQ(t.at(1, j), a[j]) << cols;
      EXPECT_EQ(t.at(2, j), 0.0) << cols;
      EXPECT_EQ(t.at(3, j), 0.0) << cols;
      EXPECT_EQ(t.at(4, j), b[j]) << cols;
    }
    t.cutTo(2);
    EXPECT_EQ(t.data().size(), 2 * cols) << cols;
    // The refusal must come before the table changes: it still has two rows afterwards.
    EXPECT_THAT([&] { t.appendRow(std::vector<double>(cols + 1)); },
                ::testing::ThrowsMessage<std::runtime_error>(
                    ::testing::HasSubstr("does not fit a table of " + std::to_string(cols))));
    EXPECT_EQ(t.rows(), 2u) << cols;
  }
}

// A table reserved ahead without rows takes rows one past the last, across its reserve and
// beyond, as a table made with them would hold them; growTo pads with zero rows and never cuts.
TEST(Table, RowsAppendedIntoAReserveAreThoseWritten) {
  for (std::size_t cols : {1u, 4u}) {
    context::Table t;
    t.reset(0, cols);
    t.reserveRows(10);
    context::Table expected(37, cols);
    for (std::size_t r = 0; r < 37; ++r) {
      std::vector<double> row(cols);
      // Quarters are exact in binary and j stays below 4, so each cell has its own value: row 36,
      // column 3 holds 36.75.
      for (std::size_t j = 0; j < cols; ++j) row[j] = static_cast<double>(r) + 0.25 * j;
      t.setRow(r, row);
      for (std::size_t j = 0; j < cols; ++j) expected.at(r, j) = row[j];
    }
    EXPECT_EQ(t.rows(), 37u);
    EXPECT_EQ(t.data(), expected.data()) << cols;
    // Adds rows 37 to 39 as zeros; the smaller request after it changes nothing.
    t.growTo(40);
    t.growTo(20);
    ASSERT_EQ(t.rows(), 40u);
    EXPECT_EQ(t.at(36, cols - 1), 36 + 0.25 * static_cast<double>(cols - 1));
    for (std::size_t j = 0; j < cols; ++j) EXPECT_EQ(t.at(39, j), 0.0);
  }
}

TEST(AtomicFile, StaleTemporariesAreRemovedAndNothingElse) {
  test_support::TempDir dir;
  // The one name with all the marks: a leading dot, ".partial-" and a suffix of six characters.
  dir.write(".Data.txt.partial-AbC123", "cut sh");
  dir.write(".Time.txt.partial-x", "too short a suffix: not ours");
  dir.write("Data.txt.partial-AbC123", "not hidden: not ours");
  const fs::path cwd = fs::current_path();
  // removeStaleTemporaries takes no path and works on the current folder, so the test has to move
  // there and back.
  fs::current_path(dir.path());
  context::removeStaleTemporaries();
  fs::current_path(cwd);
  EXPECT_EQ(dir.files(),
            (std::vector<std::string>{".Time.txt.partial-x", "Data.txt.partial-AbC123"}));
}

}  // namespace
