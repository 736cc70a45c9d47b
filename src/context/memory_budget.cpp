// The memory budget of a run.
#include "context/memory_budget.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace context {

namespace {

std::optional<std::string> readSmallFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string text;
  std::getline(in, text, '\0');
  if (text.size() > 1 << 16) return std::nullopt;
  return text;
}

std::uint64_t physicalMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  return pages > 0 && pageSize > 0
             ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize)
             : std::uint64_t{1} << 30;
}

std::optional<std::uint64_t> rlimit(int resource) {
  struct rlimit r {};
  if (getrlimit(resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(r.rlim_cur);
}

}  // namespace

std::optional<std::uint64_t> parseCgroupLimit(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // cgroup v1 writes "no limit" as a page-rounded 2^63 - 1.
  if (v >= (std::uint64_t{1} << 62)) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> cgroupLimit(const std::string& root, std::string_view selfCgroup) {
  std::istringstream lines{std::string(selfCgroup)};
  std::string line;
  std::optional<std::uint64_t> best;
  // Looks at base + path and at each group above it, up to base itself.
  auto walk = [&](const std::string& base, std::string path, const char* file) {
    while (true) {
      if (const auto text = readSmallFile(base + path + "/" + file)) {
        if (const auto v = parseCgroupLimit(*text)) best = best ? std::min(*best, *v) : *v;
      }
      const auto slash = path.rfind('/');
      if (slash == std::string::npos) break;
      path.erase(slash);
    }
  };
  while (std::getline(lines, line)) {
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (path == "/") path.clear();
    if (controllers.empty()) {
      walk(root, path, "memory.max");
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      walk(root + "/memory", path, "memory.limit_in_bytes");
    }
  }
  return best;
}

std::uint64_t memoryBudget() {
  // The machine's memory and the control groups' limits are read once per process (a scan
  // asks for the budget at every job); the resource limits, two cheap calls that setrlimit
  // may change, at every call.
  struct Fixed {
    std::uint64_t physical;
    std::optional<std::uint64_t> cgroup;
  };
  static const Fixed fixed = [] {
    const auto self = readSmallFile("/proc/self/cgroup");
    return Fixed{physicalMemory(), self ? cgroupLimit("/sys/fs/cgroup", *self) : std::nullopt};
  }();
  std::uint64_t budget = fixed.physical;
  for (const auto& limit : {rlimit(RLIMIT_AS), rlimit(RLIMIT_DATA), fixed.cgroup}) {
    if (limit) budget = std::min(budget, *limit);
  }
  return budget;
}

std::uint64_t tableBudget() { return memoryBudget() / 6; }

std::uint64_t inputLimit() { return memoryBudget() / 16; }

}  // namespace context
