// A request to stop the run, made by a signal: the handler only sets a flag and notes the
// signal; the run checks the flag where it records its steps and stops there with a report.
#pragma once

#include <atomic>
#include <string>

namespace context {

/// Records that signal `sig` asked the run to stop. Safe to call from a signal handler.
void requestStop(int sig) noexcept;

/// True once a stop was requested; the flag the recorder checks (SimulationContext::cancel).
const std::atomic<bool>& stopRequested() noexcept;

/// The signal of the first stop request, or 0 when none came.
int stopSignal() noexcept;

/// The signal's name for a message: "SIGTERM", "SIGINT", "SIGHUP", or "signal N".
std::string signalName(int sig);

}  // namespace context
