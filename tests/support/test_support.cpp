// Test helpers: temporary directories and runs of the real program.
#include "support/test_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace test_support {

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p = fs::temp_directory_path() / ("vantik_test_" + std::to_string(rd()));
    if (fs::create_directory(p)) {
      m_path = p;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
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

RunOutcome runProgram(const fs::path& dir, const std::vector<std::string>& args) {
  fs::path errFile = dir.parent_path() / (dir.filename().string() + ".stderr");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    FILE* err = std::freopen(errFile.c_str(), "w", stderr);
    if (!err) _exit(127);
    std::vector<char*> argv;
    std::string prog = VANTIK_BINARY;
    argv.push_back(prog.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(prog.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  RunOutcome out;
  out.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(errFile);
  std::ostringstream s;
  s << in.rdbuf();
  out.stderrText = s.str();
  std::error_code ec;
  fs::remove(errFile, ec);
  return out;
}

fs::path dataFile(const std::string& name) { return fs::path(VANTIK_TEST_DATA) / name; }

}  // namespace test_support
