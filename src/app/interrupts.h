// Signals that ask a run of the file program to stop.
#pragma once

namespace app {

/// Turns SIGTERM, SIGINT and SIGHUP into a stop request of the run (context/stop_signal.h): the
/// run stops at its next recorded step and reports the signal and the model time. A second
/// such signal ends the program at once.
void catchStopSignals();

}  // namespace app
