// Process entry: hands the command-line arguments to the dispatcher. The exit status is 0
// whenever the outcome is in the working directory (a failure reported in ReturnMsg.txt
// included); it is non-zero, with the message on standard error, when the command line is
// refused or the report itself cannot be written.
#include <cstdio>
#include <exception>

#include "app/dispatcher.h"

int main(int argc, char** argv) {
  const int given = argc - 1;
  if (given > app::declaredInputs("vantik_03_b")) {
    std::fprintf(stderr, "%s\n", app::guardMessage("vantik_03_b", app::GuardKind::Inputs).c_str());
    return 2;
  }
  app::Arg args[3];
  for (int k = 0; k < given; ++k) args[k] = argv[k + 1];
  try {
    app::vantik_03_b(args[0], args[1], args[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
