// The failure report writer.
#include "context/return_msg.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "context/atomic_file.h"

namespace context {

namespace {

// Keeps the report file and an in-process copy of its text in step: writing and removing both
// change the file first and the copy second, under a mutex that guards the copy alone.
constexpr const char* kReportName = "ReturnMsg.txt";

std::mutex g_lastMutex;
std::optional<std::string> g_last;

}  // namespace

void ReturnMsg(std::string_view s) {
  writeFileAtomically(kReportName, s);
  // Reached only once the file is in place; a failed write throws earlier and leaves the previous
  // copy.
  const std::lock_guard<std::mutex> hold(g_lastMutex);
  g_last = std::string(s);
}

std::optional<std::string> lastReturnMsg() {
  const std::lock_guard<std::mutex> hold(g_lastMutex);
  return g_last;
}

void removeReturnMsg() {
  if (::unlink(kReportName) != 0 && errno != ENOENT) {
    throw std::runtime_error(std::string("Cannot remove ") + kReportName + ": " +
                             std::strerror(errno) + ".");
  }
  const std::lock_guard<std::mutex> hold(g_lastMutex);
  g_last.reset();
}

}  // namespace context
