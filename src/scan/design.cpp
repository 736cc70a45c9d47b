// The design reader, its column checks and the changes a row makes to the template job.
#include "scan/design.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "context/memory_budget.h"
#include "context/message.h"
#include "scan/csv.h"
#include "solvers/integrate.h"

namespace scan {

namespace {

using Kind = DesignColumn::Kind;

// The Settings.txt keys a design may set.
constexpr const char* kSettingKeys[] = {"solver", "relt",    "abst",        "maxStep", "refine",
                                        "NMax",   "envFile", "breakpoints", "digits"};

// Returns k of "<letter><k>", k a whole number from 1 written without leading zeros, or 0.
int indexOf(const std::string& name, char letter) {
  if (name.size() < 2 || name[0] != letter || name[1] == '0' || name.size() > 8) return 0;
  int k = 0;
  for (std::size_t i = 1; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    k = 10 * k + (name[i] - '0');
  }
  return k;
}

DesignColumn parseColumn(const std::string& name, const std::filesystem::path& file,
                         std::size_t position) {
  DesignColumn c;
  c.name = name;
  if ((c.index = indexOf(name, 'P')) > 0) {
    c.kind = Kind::Param;
  } else if ((c.index = indexOf(name, 'S')) > 0) {
    c.kind = Kind::State;
  } else if (name == "tmax") {
    c.kind = Kind::Tmax;
  } else if (name == "pulse_start") {
    c.kind = Kind::PulseStart;
  } else if (name == "pulse_hours") {
    c.kind = Kind::PulseHours;
  } else if (name == "pulse_light") {
    c.kind = Kind::PulseLight;
  } else {
    bool setting = false;
    for (const char* key : kSettingKeys) setting = setting || name == key;
    if (!setting) {
      throw std::runtime_error(
          file.string() + ", header (line 1), column " + std::to_string(position) + " " +
          context::quoted(name) +
          ": no such column. A design column is P<k> (parameter k), S<k> (initial state k), "
          "tmax, a Settings.txt key (solver, relt, abst, maxStep, refine, NMax, envFile, "
          "breakpoints, digits) or "
          "pulse_start, pulse_hours, pulse_light.");
    }
    c.kind = Kind::Setting;
  }
  return c;
}

std::string where(const std::filesystem::path& file, const DesignRow& row,
                  const DesignColumn& column) {
  return file.string() + ", row " + std::to_string(row.row) + " (line " +
         std::to_string(row.lineNumber) + "), column " + column.name + ": ";
}

double number(const std::string& cell, const std::string& at) {
  const double v = inputs::textToNumber(cell);
  if (!std::isfinite(v)) {
    throw std::runtime_error(at + context::quoted(cell) + " is not a finite number.");
  }
  return v;
}

}  // namespace

std::shared_ptr<const std::string> readDesignText(const std::filesystem::path& file,
                                                  const std::atomic<bool>* cancel) {
  const std::string name = file.string();
  const auto refuse = [&](const std::string& why) {
    throw std::runtime_error("The design " + name + " " + why);
  };
  // Not blocking in open: a FIFO without a writer yet is waited for below, where the cancel
  // flag is looked at.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) refuse("cannot be opened: " + std::string(std::strerror(errno)) + ".");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    refuse("cannot be examined: " + std::string(std::strerror(errno)) + ".");
  if (S_ISDIR(st.st_mode)) refuse("is a folder, not a file.");
  const std::uint64_t limit = context::inputLimit();
  auto text = std::make_shared<std::string>();
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      text->append(buf.data(), static_cast<std::size_t>(n));
      if (text->size() > limit) {
        refuse("is larger than " + std::to_string(limit) +
               " bytes, the most an input may take within the memory budget.");
      }
      continue;
    }
    if (n == 0) {
      // A FIFO whose writer has not come yet reads as ended; poll tells the two apart (it
      // waits for the first writer).
      if (!S_ISFIFO(st.st_mode) || !text->empty()) break;
      pollfd p{fd, POLLIN, 0};
      int ready = 0;
      while ((ready = ::poll(&p, 1, 200)) == 0 || (ready < 0 && errno == EINTR)) {
        if (cancel && cancel->load()) refuse("was not read: interrupted while waiting for it.");
      }
      if (ready < 0) refuse("cannot be read: " + std::string(std::strerror(errno)) + ".");
      const ssize_t m = ::read(fd, buf.data(), buf.size());
      if (m < 0 && errno != EAGAIN && errno != EINTR) {
        refuse("cannot be read: " + std::string(std::strerror(errno)) + ".");
      }
      if (m == 0) break;
      if (m > 0) text->append(buf.data(), static_cast<std::size_t>(m));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) refuse("cannot be read: " + std::string(std::strerror(errno)) + ".");
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) < 0 && errno != EINTR) {
      refuse("cannot be read: " + std::string(std::strerror(errno)) + ".");
    }
    if (cancel && cancel->load()) refuse("was not read: interrupted while reading it.");
  }
  return text;
}

DesignReader::DesignReader(const std::filesystem::path& file) : m_file(file) {
  m_f = std::fopen(file.c_str(), "rb");
  if (!m_f) {
    throw std::runtime_error("The design " + file.string() +
                             " cannot be opened: " + std::strerror(errno) + ".");
  }
  readHeader();
}

DesignReader::DesignReader(const std::filesystem::path& file,
                           std::shared_ptr<const std::string> text)
    : m_file(file), m_text(std::move(text)) {
  readHeader();
}

void DesignReader::readHeader() {
  const std::filesystem::path& file = m_file;
  if (!readLine(m_header)) throw std::runtime_error("The design " + file.string() + " is empty.");
  if (m_header.rfind("\xEF\xBB\xBF", 0) == 0) m_header.erase(0, 3);
  std::vector<std::string> names;
  try {
    names = splitCsvLine(m_header);
  } catch (const std::exception& e) {
    throw std::runtime_error(file.string() + ", header (line 1): " + e.what() + ".");
  }
  for (std::size_t k = 0; k < names.size(); ++k) {
    for (std::size_t j = 0; j < k; ++j) {
      if (names[j] == names[k]) {
        throw std::runtime_error(file.string() + ", header (line 1): the column " +
                                 context::quoted(names[k]) + " appears twice (columns " +
                                 std::to_string(j + 1) + " and " + std::to_string(k + 1) + ").");
      }
    }
    m_columns.push_back(parseColumn(names[k], file, k + 1));
  }
}

DesignReader::~DesignReader() {
  if (m_f) std::fclose(m_f);
}

bool DesignReader::readLine(std::string& line) {
  line.clear();
  if (m_text) {
    const std::string& t = *m_text;
    if (m_pos >= t.size()) return false;
    std::size_t end = t.find('\n', m_pos);
    if (end == std::string::npos) end = t.size();
    line.assign(t, m_pos, end - m_pos);
    m_pos = end + 1;
    ++m_line;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
  }
  int ch = 0;
  bool any = false;
  while ((ch = std::getc(m_f)) != EOF) {
    any = true;
    if (ch == '\n') break;
    line.push_back(static_cast<char>(ch));
  }
  if (std::ferror(m_f)) {
    throw std::runtime_error("The design " + m_file.string() +
                             " cannot be read: " + std::strerror(errno) + ".");
  }
  if (!any) return false;
  ++m_line;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

bool DesignReader::next(DesignRow& r) {
  do {
    if (!readLine(r.line)) return false;
  } while (r.line.find_first_not_of(" \t") == std::string::npos);
  r.row = ++m_row;
  r.lineNumber = m_line;
  try {
    r.cells = splitCsvLine(r.line);
  } catch (const std::exception& e) {
    throw std::runtime_error(m_file.string() + ", row " + std::to_string(r.row) + " (line " +
                             std::to_string(r.lineNumber) + "): " + e.what() + ".");
  }
  if (r.cells.size() != m_columns.size()) {
    throw std::runtime_error(m_file.string() + ", row " + std::to_string(r.row) + " (line " +
                             std::to_string(r.lineNumber) + "): " + std::to_string(r.cells.size()) +
                             " fields, but the header names " + std::to_string(m_columns.size()) +
                             " columns.");
  }
  return true;
}

void checkColumns(const std::vector<DesignColumn>& columns, const driver::Job& base, bool tmaxGiven,
                  const std::filesystem::path& file) {
  int pulse = 0;
  bool tmax = tmaxGiven;
  for (std::size_t k = 0; k < columns.size(); ++k) {
    const DesignColumn& c = columns[k];
    const std::string at = file.string() + ", header (line 1), column " + std::to_string(k + 1) +
                           " " + context::quoted(c.name) + ": ";
    if (c.kind == Kind::Param && static_cast<std::size_t>(c.index) > base.params.size()) {
      throw std::runtime_error(at + "the template's Params.txt holds " +
                               std::to_string(base.params.size()) + " parameters.");
    }
    if (c.kind == Kind::State && static_cast<std::size_t>(c.index) > base.states.size()) {
      throw std::runtime_error(at + "the template's States.txt holds " +
                               std::to_string(base.states.size()) + " states.");
    }
    if (c.kind == Kind::PulseStart || c.kind == Kind::PulseHours || c.kind == Kind::PulseLight) {
      ++pulse;
      if (!(base.ldValues > 0)) {
        throw std::runtime_error(at +
                                 "a light pulse needs the template's LD.txt schedule, and "
                                 "the template has none.");
      }
    }
    if (c.kind == Kind::Tmax) tmax = true;
  }
  if (pulse != 0 && pulse != 3) {
    throw std::runtime_error(file.string() +
                             ", header (line 1): a light pulse needs the three columns "
                             "pulse_start, pulse_hours and pulse_light.");
  }
  if (!tmax) {
    throw std::runtime_error(file.string() +
                             ", header (line 1): no tmax column, and no duration given (--tmax).");
  }
}

driver::Job applyRow(const driver::Job& base, const std::vector<DesignColumn>& columns,
                     const DesignRow& row, const std::filesystem::path& file) {
  driver::Job job = base;
  double start = NAN, hours = NAN, light = NAN;
  const DesignColumn* pulseColumn = nullptr;
  int pulseCells = 0;
  for (std::size_t k = 0; k < columns.size(); ++k) {
    const DesignColumn& c = columns[k];
    const std::string& cell = row.cells[k];
    if (cell.find_first_not_of(" \t") == std::string::npos) continue;  // the template's value
    const std::string at = where(file, row, c);
    switch (c.kind) {
      case Kind::Param:
        job.params[static_cast<std::size_t>(c.index - 1)] = number(cell, at);
        break;
      case Kind::State:
        job.states[static_cast<std::size_t>(c.index - 1)] = number(cell, at);
        break;
      case Kind::Tmax:
        job.tmax = number(cell, at);
        break;
      case Kind::PulseStart:
        start = number(cell, at);
        ++pulseCells;
        pulseColumn = &c;
        break;
      case Kind::PulseHours:
        hours = number(cell, at);
        if (!(hours > 0)) throw std::runtime_error(at + "a pulse lasts more than 0 hours.");
        ++pulseCells;
        pulseColumn = &c;
        break;
      case Kind::PulseLight:
        light = number(cell, at);
        ++pulseCells;
        pulseColumn = &c;
        break;
      case Kind::Setting:
        if (c.name == "solver") {
          if (cell == "bvp4c" || !solvers::findMethod(cell)) {
            throw std::runtime_error(at + context::quoted(cell) +
                                     " names no integration method: use ode45, ode23, ode113, "
                                     "ode23s, ode23t, ode23tb or ode15s (letter case counts).");
          }
          job.settings.ODESolver = cell;
        } else if (c.name == "NMax") {
          job.settings.NMax = cell;
        } else if (c.name == "envFile") {
          job.envFile = cell;
        } else if (c.name == "breakpoints") {
          if (cell != "on" && cell != "off") {
            throw std::runtime_error(at + context::quoted(cell) + " is neither on nor off.");
          }
          job.settings.breakpoints = cell;
        } else if (c.name == "digits") {
          const double d = number(cell, at);
          if (!(d >= 1 && d <= 17 && d == std::trunc(d))) {
            throw std::runtime_error(at + context::quoted(cell) +
                                     " is not a whole number from 1 to 17.");
          }
          job.settings.digits = cell;
        } else {
          const double v = number(cell, at);
          if (c.name == "relt") job.settings.relt = v;
          if (c.name == "abst") job.settings.abst = v;
          if (c.name == "maxStep") job.settings.maxStep = v;
          if (c.name == "refine") job.settings.refine = v;
        }
        break;
    }
  }
  if (!std::isfinite(job.tmax)) {
    for (const auto& c : columns) {
      if (c.kind == Kind::Tmax) {
        throw std::runtime_error(where(file, row, c) + "empty, and no duration given (--tmax).");
      }
    }
  }
  if (pulseCells != 0 && pulseCells != 3) {
    throw std::runtime_error(where(file, row, *pulseColumn) +
                             "a pulse needs pulse_start, pulse_hours and pulse_light all set "
                             "(or all empty for no pulse).");
  }
  if (pulseCells == 3) {
    try {
      job.ld = pulsedSchedule(base.ld, start, hours, light);
    } catch (const std::exception& e) {
      throw std::runtime_error(where(file, row, *pulseColumn) + e.what());
    }
  }
  return job;
}

context::Table pulsedSchedule(const context::Table& ld, double start, double hours, double light) {
  if (ld.empty() || ld.cols() < 2) {
    throw std::runtime_error("the light-dark schedule holds no values to pulse.");
  }
  const std::size_t n = ld.rows();
  for (std::size_t r = 1; r < n; ++r) {
    if (ld.at(r, 0) < ld.at(r - 1, 0)) {
      throw std::runtime_error("a pulse needs the schedule's times in order, and LD.txt row " +
                               std::to_string(r + 1) + " goes back in time.");
    }
  }
  const double end = start + hours;
  // The row in force at t: the last whose time is at most t, or the first before them all.
  const auto inForce = [&](double t) {
    std::size_t k = 0;
    while (k + 1 < n && ld.at(k + 1, 0) <= t) ++k;
    return k;
  };
  context::Table out(0, ld.cols());
  std::vector<double> row(ld.cols());
  const auto push = [&](double t, std::size_t from, bool lit) {
    auto src = ld.row(from);
    std::copy(src.begin(), src.end(), row.begin());
    row[0] = t;
    if (lit) row[1] = light;
    out.appendRow(row);
  };
  std::size_t r = 0;
  for (; r < n && ld.at(r, 0) < start; ++r) push(ld.at(r, 0), r, false);
  push(start, inForce(start), true);
  for (; r < n && ld.at(r, 0) <= start; ++r) {
  }
  for (; r < n && ld.at(r, 0) < end; ++r) push(ld.at(r, 0), r, true);
  if (r == n || ld.at(r, 0) != end) push(end, inForce(end), false);
  for (; r < n; ++r) push(ld.at(r, 0), r, false);
  return out;
}

}  // namespace scan
