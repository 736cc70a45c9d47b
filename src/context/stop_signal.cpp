// The stop request of a run, set from a signal handler.
#include "context/stop_signal.h"

#include <csignal>

namespace context {

namespace {

std::atomic<bool> g_stop{false};
std::atomic<int> g_signal{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "set from a signal handler");

}  // namespace

void requestStop(int sig) noexcept {
  int none = 0;
  g_signal.compare_exchange_strong(none, sig);  // the first signal is the one reported
  g_stop.store(true);
}

const std::atomic<bool>& stopRequested() noexcept { return g_stop; }

int stopSignal() noexcept { return g_signal.load(); }

std::string signalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(sig);
  }
}

}  // namespace context
