// Ctrl-C for long commands: the first one asks the work to stop cleanly, a second one ends the
// program at once.
#include <csignal>

#include "app/commands.h"

namespace app {

namespace {

std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

extern "C" void onInterrupt(int sig) {
  g_interrupted.store(true);
  std::signal(sig, SIG_DFL);  // the next one ends the program
}

}  // namespace

const std::atomic<bool>& interruptFlag() { return g_interrupted; }

void catchInterrupts() {
  std::signal(SIGINT, onInterrupt);
  std::signal(SIGTERM, onInterrupt);
}

}  // namespace app
