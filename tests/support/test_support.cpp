// Test helpers: temporary directories and runs of the real program.
#include "support/test_support.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace test_support {

// Gives a test a scratch directory and runs the built program in it as a child process. TempDir
// owns the directory from constructor to destructor. startProgram forks, redirects both output
// streams to files and executes the program; finishProgram polls until the child ends or the
// deadline passes, then collects status, peak memory and the two texts. Both must be given the
// same directory, since the directory and the pid together name the output files.
TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p = fs::temp_directory_path() / ("vantik_test_" + std::to_string(rd()));
    // False means the name is already taken, so an existing directory is never adopted; the next
    // attempt draws a new number.
    if (fs::create_directory(p)) {
      m_path = p;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  fs::remove_all(m_path, ec);
}

void TempDir::write(const std::string& name, const std::string& content) const {
  std::ofstream out(m_path / name, std::ios::binary);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + name);
}

std::optional<std::string> TempDir::read(const std::string& name) const {
  std::ifstream in(m_path / name, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool TempDir::exists(const std::string& name) const { return fs::exists(m_path / name); }

void TempDir::copyData(const std::string& data, const std::string& as) const {
  fs::copy_file(dataFile(data), m_path / (as.empty() ? fs::path(data).filename().string() : as),
                fs::copy_options::overwrite_existing);
}

std::vector<std::string> TempDir::files() const {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(m_path)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

fs::path outputFile(const fs::path& dir, pid_t pid, const char* stream) {
  // The files sit beside the directory, not in it, so files() does not list them; the pid keeps
  // simultaneous runs apart.
  return dir.parent_path() / (dir.filename().string() + "." + std::to_string(pid) + stream);
}

std::string takeFile(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  std::error_code ec;
  fs::remove(p, ec);
  return s.str();
}

}  // namespace

pid_t startProgram(const fs::path& dir, const std::vector<std::string>& args,
                   const RunLimits& limits) {
  std::string prog = VANTIK_BINARY;
  std::vector<std::string> copy = args;
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    // In the child getpid() gives the number that fork returned to the parent, so finishProgram
    // builds the same file name.
    if (!std::freopen(outputFile(dir, getpid(), ".stderr").c_str(), "w", stderr)) _exit(127);
    if (!std::freopen(outputFile(dir, getpid(), ".stdout").c_str(), "w", stdout)) _exit(127);
    if (limits.addressSpaceBytes > 0) {
      struct rlimit r {};
      // Set after the fork, the limit binds the child alone and stays in force across execv.
      r.rlim_cur = r.rlim_max = limits.addressSpaceBytes;
      if (setrlimit(RLIMIT_AS, &r) != 0) _exit(127);
    }
    std::vector<char*> argv;
    argv.push_back(prog.data());
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(prog.c_str(), argv.data());
    // Reached only when execv fails. _exit leaves without running the exit handlers or flushing
    // the buffers copied from the test process.
    _exit(127);
  }
  return pid;
}

RunOutcome finishProgram(pid_t pid, const fs::path& dir, int timeoutSeconds) {
  RunOutcome out;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  struct rusage usage {};
  while (wait4(pid, &status, WNOHANG, &usage) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // This wait blocks, since the killed child must still be reaped; it also fills in the status
      // and usage read below.
      wait4(pid, &status, 0, &usage);
      out.timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  out.maxRssKb = usage.ru_maxrss;
  out.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  out.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  out.stderrText = takeFile(outputFile(dir, pid, ".stderr"));
  out.stdoutText = takeFile(outputFile(dir, pid, ".stdout"));
  return out;
}

RunOutcome runProgram(const fs::path& dir, const std::vector<std::string>& args,
                      const RunLimits& limits) {
  return finishProgram(startProgram(dir, args, limits), dir, limits.timeoutSeconds);
}

void writeClockJob(const TempDir& dir) {
  for (const char* f : {"Settings.txt", "Params.txt", "States.txt", "LD.txt", "clock.ops"}) {
    dir.copyData(std::string("clock/") + f, f);
  }
}

fs::path dataFile(const std::string& name) { return fs::path(VANTIK_TEST_DATA) / name; }

}  // namespace test_support
