// A clock job run by the real program, its result files read back.
#include "support/job_files.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

namespace job_files {

namespace fs = std::filesystem;

namespace {

// The numbers of a result file, row by row (one row per line).
std::vector<std::vector<double>> numbers(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // One row is open from the start and each newline opens the next. "1 2\n3\n" thus ends as {1,
  // 2}, {3} and an empty row, which is removed after the loop; a blank line in the middle stays as
  // an empty row.
  std::vector<std::vector<double>> rows(1);
  const char* p = text.c_str();
  while (*p) {
    if (*p == '\n') {
      rows.emplace_back();
      ++p;
    } else if (*p == '\t' || *p == ' ' || *p == '\r') {
      ++p;
    } else {
      char* end = nullptr;
      rows.back().push_back(std::strtod(p, &end));
      // strtod leaves end at p when nothing converts; without this exit p would not advance and
      // the loop would not end.
      if (end == p) throw std::runtime_error("Not a number in " + file.string() + ": " + p);
      p = end;
    }
  }
  if (rows.back().empty()) rows.pop_back();
  return rows;
}

}  // namespace

JobResult runJob(const std::string& binary, const std::string& dir, const std::string& settings,
                 double hours, bool read) {
  static std::mt19937_64 rng(std::random_device{}());
  const fs::path work = fs::temp_directory_path() / ("vantik_job_" + std::to_string(rng()));
  fs::create_directories(work);
  const fs::path data = fs::path(VANTIK_CLOCK_DATA) / dir;
  for (const char* f : {"Params.txt", "States.txt", "LD.txt", "clock.ops"}) {
    fs::copy_file(data / f, work / f);
  }
  // The temporary stream is closed at the end of this statement, so the settings are on disk
  // before the child starts.
  std::ofstream(work / "Settings.txt") << settings;
  char hoursText[64];
  std::snprintf(hoursText, sizeof hoursText, "%.17g", hours);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // The child leaves by _exit, which neither flushes stdio buffers copied from the parent nor runs
  // its exit handlers. execl returns only on failure. Because chdir comes first, a relative path
  // in binary would be looked up from the work folder.
  if (pid == 0) {
    if (chdir(work.c_str()) != 0) _exit(127);
    execl(binary.c_str(), binary.c_str(), "clock", hoursText, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  JobResult out;
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A result file that cannot be opened reads as empty text and gives no rows, so a failed run
  // shows up as empty times and states rather than as an exception.
  if (read) {
    for (const auto& row : numbers(work / "Time.txt")) out.times.push_back(row.at(0));
    for (const auto& row : numbers(work / "Data.txt")) {
      out.states.push_back(solvers::Vector::Map(row.data(), static_cast<Eigen::Index>(row.size())));
    }
  }
  if (fs::exists(work / "ReturnMsg.txt")) {
    std::ifstream in(work / "ReturnMsg.txt");
    std::ostringstream s;
    s << in.rdbuf();
    out.returnMsg = s.str();
  }
  std::error_code ec;
  // With the error code, a folder that cannot be removed does not throw and the result is still
  // returned.
  fs::remove_all(work, ec);
  return out;
}

std::string clockSettings(const std::string& method, double relt, bool breakpoints) {
  char text[256];
  std::snprintf(text, sizeof text,
                "solver=%s\nrelt=%.17g\nabst=%.17g\nmaxStep=0.5\nrefine=1\ndigits=17\n"
                "breakpoints=%s\n",
                method.c_str(), relt, relt / 100, breakpoints ? "on" : "off");
  return text;
}

}  // namespace job_files
