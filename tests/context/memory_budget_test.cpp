// The control-group limits of the memory budget, read from a fake cgroup tree: the smallest
// limit of the process's group and of every group above it, in v2 and v1 layouts, with "max",
// v1's "no limit" and unreadable text ignored.
#include "context/memory_budget.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace {

struct CgroupCase {
  const char* name;
  const char* self;                                        // text of /proc/self/cgroup
  std::vector<std::pair<const char*, const char*>> files;  // path under the root, content
  std::optional<std::uint64_t> limit;
};

void PrintTo(const CgroupCase& c, std::ostream* os) { *os << c.name; }

class CgroupTree : public ::testing::TestWithParam<CgroupCase> {};

TEST_P(CgroupTree, GivesTheSmallestLimitOfTheGroupAndItsAncestors) {
  test_support::TempDir root;
  for (const auto& [path, content] : GetParam().files) {
    const std::filesystem::path file = root.path() / path;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << content;
  }
  EXPECT_EQ(context::cgroupLimit(root.path().string(), GetParam().self), GetParam().limit);
}

const CgroupCase kCases[] = {
    {"v2, a parent's limit below the group's own",
     "0::/jobs/user/run\n",
     {{"jobs/memory.max", "1000000\n"},
      {"jobs/user/memory.max", "max\n"},
      {"jobs/user/run/memory.max", "5000000\n"}},
     1000000},
    {"v2, the group's own limit the smallest",
     "0::/jobs/user/run\n",
     {{"jobs/memory.max", "9000000\n"}, {"jobs/user/run/memory.max", "2000000\n"}},
     2000000},
    {"v2, only the root of the tree limited", "0::/a/b\n", {{"memory.max", "3000\n"}}, 3000},
    {"v2, no limit anywhere",
     "0::/a/b\n",
     {{"a/memory.max", "max\n"}, {"a/b/memory.max", "max\n"}},
     std::nullopt},
    {"v1, the memory controller's line among others",
     "5:cpu,cpuacct:/x/y\n4:memory:/x/y\n",
     {{"memory/x/memory.limit_in_bytes", "700000\n"},
      {"memory/x/y/memory.limit_in_bytes", "9223372036854771712\n"},
      {"x/y/memory.max", "10\n"}},
     700000},
    {"unreadable text and a missing tree", "0::/a\n", {{"a/memory.max", "lots\n"}}, std::nullopt},
    {"no line of /proc/self/cgroup names a group",
     "garbage\n",
     {{"memory.max", "10\n"}},
     std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Layouts, CgroupTree, ::testing::ValuesIn(kCases));

TEST(MemoryBudget, StaysWithinTheMachineAndRepeats) {
  const std::uint64_t first = context::memoryBudget();
  EXPECT_GT(first, 0u);
  EXPECT_EQ(context::memoryBudget(), first);
  EXPECT_EQ(context::tableBudget(), first / 6);
}

}  // namespace
