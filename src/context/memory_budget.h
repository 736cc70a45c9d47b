// The memory a run may use: the smallest of the machine's physical memory, the process's
// address-space and data-segment limits, and the memory limit of its control group.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace context {

/// The budget in bytes. The machine's memory and the control groups' limits are read at the
/// first call; the process's resource limits at every call.
std::uint64_t memoryBudget();

/// The bytes the result tables may hold in all: a sixth of the budget, since a table being
/// grown holds its old and its new storage at once and the rest of the run needs room too.
std::uint64_t tableBudget();

/// The largest input file, in bytes, the readers take: a sixteenth of the budget, since the
/// numbers read from a file may take several times its size while they are stored.
std::uint64_t inputLimit();

/// The limit a cgroup "memory.max" (or v1 "memory.limit_in_bytes") text sets: nothing for
/// "max", for a value too large to be a limit, and for text that is no number.
std::optional<std::uint64_t> parseCgroupLimit(std::string_view text);

/// The smallest memory limit of the control group that selfCgroup (the text of
/// /proc/self/cgroup) names and of every group above it, in the tree mounted at root
/// (/sys/fs/cgroup for the process): v2 ("0::/path", root/path/memory.max) and v1 (the memory
/// controller's line, root/memory/path/memory.limit_in_bytes). Nothing when none is set.
std::optional<std::uint64_t> cgroupLimit(const std::string& root, std::string_view selfCgroup);

}  // namespace context
