// The file steps of the run sequence: each opens its files, hands their lines to its parser,
// closes them and stores the result in the context. A file larger than the memory budget
// allows is refused before it is read, and one that grows while it is read is refused too. A
// file is deleted only after it has been read whole, closed and parsed, so a failing step
// leaves it in place; the model's own files (.ops, .pmpt, .stpt) are never deleted.
#include "inputs/steps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>

#include "context/memory_budget.h"
#include "context/simulation_context.h"
#include "inputs/readers.h"

namespace inputs {

namespace {

namespace fs = std::filesystem;

bool present(const std::string& name) {
  std::error_code ec;
  return fs::exists(name, ec);
}

/// An input file open for reading, closed when it goes out of scope.
class InputFile {
 public:
  /// Opens a file for reading. Only regular files are read: a directory, a device or a pipe
  /// under an input's name could never be read to its end. A file larger than the input limit
  /// is refused with its size and the limit.
  explicit InputFile(const std::string& name) : m_name(name) {
    // Without O_NONBLOCK, opening a FIFO would wait for a writer before the check below.
    const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      throw std::runtime_error(name + " could not be opened for reading: " + std::strerror(errno) +
                               ".");
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      throw std::runtime_error(name + " could not be read: it is not a regular file.");
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t limit = context::inputLimit();
    if (size > limit) {
      ::close(fd);
      throw std::runtime_error(name + " is " + std::to_string(size) +
                               " bytes long, more than the " + std::to_string(limit) +
                               " bytes an input file may have within the memory of this run.");
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    m_file = ::fdopen(fd, "r");
    if (!m_file) {
      ::close(fd);
      throw std::runtime_error(name + " could not be opened for reading: " + std::strerror(errno) +
                               ".");
    }
    m_lines.emplace(m_file, name, size);
  }
  ~InputFile() {
    if (m_file) std::fclose(m_file);
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  LineReader& lines() { return *m_lines; }

 private:
  std::string m_name;
  std::FILE* m_file = nullptr;
  std::optional<LineReader> m_lines;
};

/// Opens a file the run cannot do without and whose absence the front end expects to be
/// reported in the reader's own words.
void requirePresent(const std::string& name) {
  if (!present(name)) throw std::runtime_error("File not found.");
}

}  // namespace

void deleteInput(const std::string& name) {
  // A file left behind would be read again by the next run as if it were new.
  if (std::remove(name.c_str()) != 0) {
    throw std::runtime_error(name + " was read but could not be deleted: " + std::strerror(errno) +
                             ".");
  }
}

void readInput(const std::string& name, const std::function<void(LineReader&)>& parse) {
  InputFile f(name);
  parse(f.lines());
}

RunSettings settingsStep(const std::string& tmaxText, double& tmax) {
  auto& c = context::ctx();
  c.ENVFILE.reset();
  requirePresent("Settings.txt");
  const Settings s = [] {
    InputFile f("Settings.txt");
    return parseSettings(f.lines());
  }();
  if (s.envFile) c.ENVFILE = s.envFile;
  deleteInput("Settings.txt");
  tmax = textToNumber(tmaxText);
  return s.run;
}

std::vector<double> modelFilesStep(const std::string& modelname) {
  auto& c = context::ctx();
  const std::string ops = modelname + ".ops";
  requirePresent(ops);
  c.OPREQUIRED = parseOps(InputFile(ops).lines());
  c.PARAM_VALS = parseNumbers(InputFile("Params.txt").lines());
  deleteInput("Params.txt");
  std::vector<double> states = parseNumbers(InputFile("States.txt").lines());
  deleteInput("States.txt");
  return states;
}

void environmentStep() {
  auto& c = context::ctx();
  if (present("LD.txt")) {
    LightDark ld = parseLightDark(InputFile("LD.txt").lines());
    c.LD_DEF = std::move(ld.table);
    deleteInput("LD.txt");
    c.HAS_LD = ld.valueCount;
  } else {
    c.HAS_LD = 0;
  }
  if (present("Temp.txt")) {
    c.TEMP_DEF = parseTemperature(InputFile("Temp.txt").lines());
    deleteInput("Temp.txt");
    c.HAS_TEMP = 1;
  } else {
    c.HAS_TEMP = 0;
  }
  if (present("Vern.txt")) {
    c.VERN_VALS = parseVern(InputFile("Vern.txt").lines());
    deleteInput("Vern.txt");
    c.HAS_VERN = 1;
  } else {
    c.HAS_VERN = 0;
  }
}

Timespans perturbationStep(const std::string& modelname, double tmax, std::size_t numStates) {
  auto& c = context::ctx();
  c.PARAM_PET.clear();
  c.PETURBED_PARAMS.clear();
  const std::string pmpt = modelname + ".pmpt";
  if (present(pmpt)) {
    c.PARAM_PET = parseParamPerturbations(InputFile(pmpt).lines(), c.PARAM_VALS.size());
    c.PETURBED_PARAMS = perturbedParams(c.PARAM_PET);
  }
  c.STATE_PET.clear();
  const std::string stpt = modelname + ".stpt";
  if (present(stpt)) c.STATE_PET = parseStatePerturbations(InputFile(stpt).lines(), numStates);
  return cutTimespans(c.STATE_PET, tmax);
}

}  // namespace inputs
