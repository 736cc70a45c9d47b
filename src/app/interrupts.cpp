// Ctrl-C for long commands: the first one asks the work to stop cleanly, a second one ends the
// program at once.
#include "app/interrupts.h"

#include <csignal>

#include "app/commands.h"
#include "context/stop_signal.h"

namespace app {

namespace {

std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

extern "C" void onStopSignal(int sig) { context::requestStop(sig); }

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

void catchStopSignals() {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  // The handler runs once; the next such signal has its default effect and ends the program.
  // Interrupted reads and writes of files go on.
  action.sa_flags = SA_RESETHAND | SA_RESTART;
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

}  // namespace app
