// Process entry: hands the command-line arguments to the dispatcher, or prints the usage or the
// version for a lone --help or --version. The exit status is 0 whenever the outcome is in the
// working directory (a failure reported in ReturnMsg.txt included); it is non-zero, with the
// message on standard error, when the command line is refused, when another run holds the
// directory or when the report itself cannot be written (see the usage for the values).
#include <csignal>
#include <cstdio>
#include <exception>
#include <string_view>

#include "app/dispatcher.h"
#include "app/interrupts.h"
#include "app/run_lock.h"

int main(int argc, char** argv) {
  // A standard error or output that leads to a closed pipe must not end the run before its
  // files are written: the write fails instead.
  std::signal(SIGPIPE, SIG_IGN);
  // SIGTERM, SIGINT and SIGHUP stop a run at its next step, with a report.
  app::catchStopSignals();
  const int given = argc - 1;
  if (given == 1 && std::string_view(argv[1]) == "--help") {
    std::fputs(app::usage().c_str(), stdout);
    return 0;
  }
  if (given == 1 && std::string_view(argv[1]) == "--version") {
    std::fputs(app::version().c_str(), stdout);
    return 0;
  }
  if (given > app::declaredInputs("vantik_03_b")) {
    std::fprintf(stderr, "%s\n", app::guardMessage("vantik_03_b", app::GuardKind::Inputs).c_str());
    return 2;
  }
  app::Arg args[3];
  for (int k = 0; k < given; ++k) args[k] = argv[k + 1];
  try {
    app::vantik_03_b(args[0], args[1], args[2]);
  } catch (const app::DirectoryBusy& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 3;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
