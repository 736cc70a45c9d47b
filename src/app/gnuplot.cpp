// The gnuplot launcher.
#include "app/gnuplot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace app {

namespace {

namespace fs = std::filesystem;

// A private folder beside the picture, made by mkdtemp (mode 0700, a name nobody can guess),
// removed with what is in it at the end.
class PrivateFolder {
 public:
  explicit PrivateFolder(const std::string& dir) {
    std::string pattern = (fs::path(dir) / ".vantik-plot-XXXXXX").string();
    if (::mkdtemp(pattern.data())) m_path = pattern;
  }
  ~PrivateFolder() {
    std::error_code ec;
    if (!m_path.empty()) fs::remove_all(m_path, ec);  // removes links, never their targets
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

bool fail(std::string* why, const std::string& reason) {
  if (why) *why = reason;
  return false;
}

// Quotes a path for a gnuplot string in single quotes (inside which only '' needs escaping).
std::string quotedPath(const std::string& path) {
  std::string q = "'";
  for (char ch : path) {
    q += ch;
    if (ch == '\'') q += '\'';
  }
  return q + "'";
}

}  // namespace

const std::string& gnuplotPath() {
  static const std::string path = [] {
    for (const char* dir : kGnuplotDirs) {
      std::string candidate = std::string(dir) + "/gnuplot";
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    return std::string();
  }();
  return path;
}

std::string gnuplotHelp() {
  if (!gnuplotPath().empty()) {
    return "Plots are drawn by " + gnuplotPath() +
           " (found in the system directories, never through PATH; run without the user's "
           "init files).";
  }
  std::string dirs;
  for (const char* d : kGnuplotDirs) dirs += (dirs.empty() ? "" : ", ") + std::string(d);
  return "No gnuplot in " + dirs + ": no plots are drawn.";
}

bool drawPlot(const std::string& dir, const std::string& name, const PlotRequest& plot,
              std::string* why) {
  const std::string& gnuplot = gnuplotPath();
  if (gnuplot.empty()) return fail(why, gnuplotHelp());
  const PrivateFolder folder(dir);
  if (folder.path().empty()) {
    return fail(why, "Cannot create a private folder in " + dir + ": " + std::strerror(errno));
  }
  // gnuplot runs in `dir`, where the data is; it draws into the private folder, and its home
  // is an empty folder inside it, so that neither ~/.gnuplot nor any other user file is read.
  const std::string home = folder.path() + "/home";
  const std::string picture = folder.path() + "/picture";
  if (::mkdir(home.c_str(), 0700) != 0) {
    return fail(why, "Cannot create a private folder in " + dir + ": " + std::strerror(errno));
  }
  const std::string script = "set terminal " + plot.terminal + "; set output " +
                             quotedPath(fs::absolute(picture).string()) + "; " + plot.commands +
                             "; set output";
  std::string homeVar = "HOME=" + fs::absolute(home).string();
  std::vector<char*> env = {homeVar.data(), const_cast<char*>("PATH=/usr/bin:/bin"),
                            const_cast<char*>("LC_ALL=C"), nullptr};
  std::fflush(stdout);  // the child must not write the parent's buffered output again
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid < 0) return fail(why, std::string("Cannot start gnuplot: ") + std::strerror(errno));
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
    ::dup2(null, 0);
    ::dup2(null, 1);
    const char* argv[] = {"gnuplot", "-e", script.c_str(), nullptr};
    ::execve(gnuplot.c_str(), const_cast<char* const*>(argv), env.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail(why,
                gnuplot + " failed (" +
                    (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                       : "ended by signal " + std::to_string(WTERMSIG(status))) +
                    ")");
  }
  struct stat st {};
  if (::lstat(picture.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(why, gnuplot + " drew no picture");
  }
  // gnuplot made the picture as the umask says; the rename replaces whatever is at the name.
  const std::string target = (fs::path(dir) / name).string();
  if (::rename(picture.c_str(), target.c_str()) != 0) {
    return fail(why, "Cannot replace " + target + ": " + std::strerror(errno));
  }
  return true;
}

}  // namespace app
