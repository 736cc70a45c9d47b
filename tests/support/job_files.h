// A clock job of tests/data run by the real program in a temporary folder, and its result
// files read back.
#pragma once

#include <string>
#include <vector>

#include "solvers/types.h"

namespace job_files {

struct JobResult {
  std::vector<double> times;            ///< Time.txt
  std::vector<solvers::Vector> states;  ///< Data.txt (the fixture's .ops lists the 23 states)
  std::string returnMsg;                ///< ReturnMsg.txt, empty when there is none
  double seconds = 0;                   ///< process start to exit
};

/// Copies the job of a folder of tests/data (Params.txt, States.txt, LD.txt, clock.ops) into a
/// fresh temporary folder, writes `settings` as its Settings.txt, runs `binary clock hours` there,
/// reads the result files (unless `read` is false) and removes the folder.
JobResult runJob(const std::string& binary, const std::string& dir, const std::string& settings,
                 double hours = 240, bool read = true);

/// Settings.txt of a clock job: the method, relt and abst = relt / 100, maxStep 0.5, refine 1,
/// digits=17, and the breakpoints setting.
std::string clockSettings(const std::string& method, double relt, bool breakpoints);

}  // namespace job_files
