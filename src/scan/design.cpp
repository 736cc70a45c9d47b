// The design reader, its column checks and the changes a row makes to the template job.
#include "scan/design.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <stdexcept>

#include "context/memory_budget.h"
#include "context/message.h"
#include "protocols/light.h"
#include "scan/csv.h"
#include "solvers/integrate.h"

namespace scan {

namespace {

using Kind = DesignColumn::Kind;

// Returns k of "<letter><k>", k a whole number from 1 written without leading zeros, or 0.
int indexOf(const std::string& name, char letter) {
  // The cap of 8 characters leaves at most 7 digits, so k stays below ten million and cannot
  // overflow an int. P0, P01 and a bare P all give 0, which sends parseColumn on to the next kind
  // of name.
  if (name.size() < 2 || name[0] != letter || name[1] == '0' || name.size() > 8) return 0;
  int k = 0;
  for (std::size_t i = 1; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    k = 10 * k + (name[i] - '0');
  }
  return k;
}

// The light-protocol columns by name.
struct ProtocolColumn {
  const char* name;
  Kind kind;
};
constexpr ProtocolColumn kProtocolColumns[] = {{"protocol", Kind::Protocol},
                                               {"T", Kind::Period},
                                               {"photoperiod", Kind::Photoperiod},
                                               {"light", Kind::Light},
                                               {"dark", Kind::Dark},
                                               {"lights_on", Kind::LightsOn},
                                               {"skeleton_hours", Kind::SkeletonHours},
                                               {"shift_h", Kind::ShiftHours},
                                               {"shift_day", Kind::ShiftDay},
                                               {"work_days", Kind::WorkDays},
                                               {"rest_days", Kind::RestDays}};

bool isPulse(Kind k) {
  return k == Kind::PulseStart || k == Kind::PulseHours || k == Kind::PulseLight;
}
// Rests on the order of the enum: Protocol and every kind declared after it count as
// light-protocol columns. A new kind that is not one must be declared before Protocol.
bool isProtocol(Kind k) { return k >= Kind::Protocol; }

// The number of the pulse a column belongs to (pulse_start: 1, pulse<k>_start: k from 2, the
// same for _hours and _light), with its kind; 0 for no pulse column.
int pulseOf(const std::string& name, Kind& kind) {
  // Writes kind only when it returns a pulse number, so a failed match leaves the caller's column
  // as it was. For pulse12_hours the bar is at 7, digits is "12" and field is "hours", which gives
  // 12.
  if (name.rfind("pulse", 0) != 0) return 0;
  const std::size_t bar = name.find('_');
  if (bar == std::string::npos) return 0;
  const std::string digits = name.substr(5, bar - 5);
  const std::string field = name.substr(bar + 1);
  int k = 1;
  if (!digits.empty()) {
    // Four digits at most keep std::stoi within range, and a leading zero is refused so that each
    // number has one spelling.
    if (digits.size() > 4 || digits[0] == '0' ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      return 0;
    }
    k = std::stoi(digits);
    // The first pulse is written without a number, so pulse1_start is refused rather than taken as
    // a second name for pulse_start.
    if (k < 2) return 0;
  }
  if (field == "start") {
    kind = Kind::PulseStart;
  } else if (field == "hours") {
    kind = Kind::PulseHours;
  } else if (field == "light") {
    kind = Kind::PulseLight;
  } else {
    return 0;
  }
  return k;
}

// The column names of pulse k.
std::string pulseName(int k, const char* field) {
  // The inverse of pulseOf, for messages: pulse 1 gives pulse_start, pulse 2 gives pulse2_start.
  return "pulse" + (k == 1 ? std::string() : std::to_string(k)) + "_" + field;
}

DesignColumn parseColumn(const std::string& name, const std::filesystem::path& file,
                         std::size_t position) {
  DesignColumn c;
  c.name = name;
  // The index is assigned inside the conditions, so a name that matches none of the numbered forms
  // ends with index 0. That is what tmax, protocol and setting columns carry.
  if ((c.index = indexOf(name, 'P')) > 0) {
    c.kind = Kind::Param;
    return c;
  }
  if ((c.index = indexOf(name, 'S')) > 0) {
    c.kind = Kind::State;
    return c;
  }
  if (name == "tmax") {
    c.kind = Kind::Tmax;
    return c;
  }
  if ((c.index = pulseOf(name, c.kind)) > 0) return c;
  for (const ProtocolColumn& p : kProtocolColumns) {
    if (name == p.name) {
      c.kind = p.kind;
      return c;
    }
  }
  bool setting = false;
  for (const char* key : kSettingKeys) setting = setting || name == key;
  if (!setting) {
    throw std::runtime_error(
        file.string() + ", header (line 1), column " + std::to_string(position) + " " +
        context::quoted(name) +
        ": no such column. A design column is P<k> (parameter k), S<k> (initial state k), "
        "tmax, a Settings.txt key (solver, relt, abst, maxStep, refine, NMax, envFile, "
        "breakpoints, digits, jacobian), a light protocol's (protocol, T, photoperiod, light, "
        "dark, lights_on, skeleton_hours, shift_h, shift_day, work_days, rest_days) or a "
        "pulse's (pulse_start, pulse_hours, pulse_light; pulse2_start, ... for more).");
  }
  // All settings share this kind, so applyRow tells them apart by the column's name.
  c.kind = Kind::Setting;
  return c;
}

std::string where(const std::filesystem::path& file, const DesignRow& row,
                  const DesignColumn& column) {
  return file.string() + ", row " + std::to_string(row.row) + " (line " +
         std::to_string(row.lineNumber) + "), column " + column.name + ": ";
}

double number(const std::string& cell, const std::string& at) {
  const double v = inputs::textToNumber(cell);
  // Refusing NaN and infinities here means that the range checks of the callers compare finite
  // values, and that a cell cannot bring in the non-finite tmax that applyRow reads as no
  // duration.
  if (!std::isfinite(v)) {
    throw std::runtime_error(at + context::quoted(cell) + " is not a finite number.");
  }
  return v;
}

}  // namespace

std::shared_ptr<const std::string> readDesignText(const std::filesystem::path& file,
                                                  const std::atomic<bool>* cancel) {
  const std::string name = file.string();
  // Always throws, so the code after a call to it runs only when the check before it passed.
  const auto refuse = [&](const std::string& why) {
    throw std::runtime_error("The design " + name + " " + why);
  };
  // Not blocking in open: a FIFO without a writer yet is waited for below, where the cancel
  // flag is looked at.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) refuse("cannot be opened: " + std::string(std::strerror(errno)) + ".");
  // Closes the descriptor on every way out, including the exceptions refuse throws from inside the
  // loop.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Examines the open descriptor rather than the path, so the type tested is that of the file
  // actually being read. Opening a folder read-only can succeed, which is why the folder test
  // below is needed.
  if (::fstat(fd, &st) != 0)
    refuse("cannot be examined: " + std::string(std::strerror(errno)) + ".");
  if (S_ISDIR(st.st_mode)) refuse("is a folder, not a file.");
  const std::uint64_t limit = context::inputLimit();
  auto text = std::make_shared<std::string>();
  std::vector<char> buf(1 << 16);
  // Each read ends in one of three ways: bytes, which are appended; 0, which is the end unless a
  // FIFO has given nothing yet; or an error, where EINTR is retried and EAGAIN means that a writer
  // exists but has nothing ready.
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      text->append(buf.data(), static_cast<std::size_t>(n));
      // A pipe or a terminal has no size to ask for beforehand, so the limit is held against what
      // has arrived so far.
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
      // A timeout and an interrupted wait both go round again, and each round looks at the cancel
      // flag. The loop ends when poll reports an event or fails for another reason.
      while ((ready = ::poll(&p, 1, 200)) == 0 || (ready < 0 && errno == EINTR)) {
        if (cancel && cancel->load()) refuse("was not read: interrupted while waiting for it.");
      }
      if (ready < 0) refuse("cannot be read: " + std::string(std::strerror(errno)) + ".");
      const ssize_t m = ::read(fd, buf.data(), buf.size());
      if (m < 0 && errno != EAGAIN && errno != EINTR) {
        refuse("cannot be read: " + std::string(std::strerror(errno)) + ".");
      }
      // A writer came and left without writing. The text returned is then empty, and DesignReader
      // reports the design as empty.
      if (m == 0) break;
      if (m > 0) text->append(buf.data(), static_cast<std::size_t>(m));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) refuse("cannot be read: " + std::string(std::strerror(errno)) + ".");
    pollfd p{fd, POLLIN, 0};
    // Waits at most 0.2 s for more data. Whether or not any came, the outer loop reads again, so
    // the result of the poll matters only when it is an error.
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
  // The header is consumed during construction, so columns() is filled and the first call to
  // next() starts at the line after it.
  readHeader();
}

// Leaves m_f null, and readLine picks its source by whether m_text is set, so text must not be
// null. Sharing ownership keeps the text alive as long as the reader.
DesignReader::DesignReader(const std::filesystem::path& file,
                           std::shared_ptr<const std::string> text)
    : m_file(file), m_text(std::move(text)) {
  readHeader();
}

void DesignReader::readHeader() {
  const std::filesystem::path& file = m_file;
  // The first line is taken as the header even when it is blank; only next() skips blank lines.
  if (!readLine(m_header)) throw std::runtime_error("The design " + file.string() + " is empty.");
  // Drops a UTF-8 byte order mark, which would otherwise become part of the first column's name
  // and make a plain P1 unknown. headerLine() returns the line without it.
  if (m_header.rfind("\xEF\xBB\xBF", 0) == 0) m_header.erase(0, 3);
  std::vector<std::string> names;
  try {
    names = splitCsvLine(m_header);
  } catch (const std::exception& e) {
    throw std::runtime_error(file.string() + ", header (line 1): " + e.what() + ".");
  }
  // Comparing the names as text is enough to keep two columns from changing the same value,
  // because parseColumn accepts one spelling for each target: P01 or pulse1_start is refused as
  // unknown.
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

// Gives the next line from the text or the file and counts it in m_line, blank lines and the
// header included. It breaks at every newline, even between quotes, so a quoted field cannot span
// lines.
bool DesignReader::readLine(std::string& line) {
  line.clear();
  if (m_text) {
    const std::string& t = *m_text;
    if (m_pos >= t.size()) return false;
    std::size_t end = t.find('\n', m_pos);
    if (end == std::string::npos) end = t.size();
    line.assign(t, m_pos, end - m_pos);
    // After a last line without a newline this is one past the end of the text, hence the >= test
    // above. For "a\nb" of size 3, m_pos goes 0, 2, 4 and the third call returns false. A newline
    // at the very end gives no extra blank line.
    m_pos = end + 1;
    ++m_line;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
  }
  int ch = 0;
  // Tells an empty line from the end of the file: a lone newline sets it although line stays
  // empty.
  bool any = false;
  while ((ch = std::getc(m_f)) != EOF) {
    any = true;
    if (ch == '\n') break;
    line.push_back(static_cast<char>(ch));
  }
  // Tested before the end of the file is reported, since getc returns EOF for both. Without it a
  // line cut short by a read error would pass as a whole one.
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
  // Skips lines of spaces and tabs. In a design with one column, a row whose only cell is left
  // empty is such a line and so makes no row.
  do {
    if (!readLine(r.line)) return false;
  } while (r.line.find_first_not_of(" \t") == std::string::npos);
  // Numbered before the line is split, so a row that fails below is counted too. With a header, a
  // blank line and then data, the first row has row 1 and lineNumber 3.
  r.row = ++m_row;
  r.lineNumber = m_line;
  try {
    r.cells = splitCsvLine(r.line);
  } catch (const std::exception& e) {
    throw std::runtime_error(m_file.string() + ", row " + std::to_string(r.row) + " (line " +
                             std::to_string(r.lineNumber) + "): " + e.what() + ".");
  }
  // applyRow indexes the cells by column and relies on this equality.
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
  std::map<int, int> pulseParts;  // pulse number: its columns, a bit each
  const DesignColumn* firstPulse = nullptr;
  std::size_t firstPulseAt = 0;
  bool protocol = false;
  // A tmax column satisfies the check even if some of its cells are empty; applyRow catches such a
  // row when no duration was given outside.
  bool tmax = tmaxGiven;
  for (std::size_t k = 0; k < columns.size(); ++k) {
    const DesignColumn& c = columns[k];
    const std::string at = file.string() + ", header (line 1), column " + std::to_string(k + 1) +
                           " " + context::quoted(c.name) + ": ";
    // Index is at least 1 for these kinds, so the cast cannot wrap, and passing here is what makes
    // index - 1 a valid position in applyRow.
    if (c.kind == Kind::Param && static_cast<std::size_t>(c.index) > base.params.size()) {
      throw std::runtime_error(at + "the template's Params.txt holds " +
                               std::to_string(base.params.size()) + " parameters.");
    }
    if (c.kind == Kind::State && static_cast<std::size_t>(c.index) > base.states.size()) {
      throw std::runtime_error(at + "the template's States.txt holds " +
                               std::to_string(base.states.size()) + " states.");
    }
    if (isPulse(c.kind)) {
      // Start, hours and light set the bits 1, 2 and 4. A complete pulse adds up to 7, while 3
      // would mean that its light column is missing.
      pulseParts[c.index] |= c.kind == Kind::PulseStart ? 1 : c.kind == Kind::PulseHours ? 2 : 4;
      if (!firstPulse) {
        firstPulse = &c;
        firstPulseAt = k + 1;
      }
    }
    protocol = protocol || isProtocol(c.kind);
    if (c.kind == Kind::Tmax) tmax = true;
  }
  for (const auto& [k, parts] : pulseParts) {
    if (parts != 7) {
      throw std::runtime_error(file.string() + ", header (line 1): a light pulse needs the three " +
                               "columns " + pulseName(k, "start") + ", " + pulseName(k, "hours") +
                               " and " + pulseName(k, "light") + ".");
    }
  }
  // With a protocol column in the design this cannot be settled from the header, since a row may
  // leave its protocol cells empty. applyLight repeats the check for each row.
  if (firstPulse && !protocol && !(base.ldValues > 0)) {
    throw std::runtime_error(file.string() + ", header (line 1), column " +
                             std::to_string(firstPulseAt) + " " +
                             context::quoted(firstPulse->name) +
                             ": a light pulse needs the template's LD.txt schedule, and the "
                             "template has none (or a protocol column: protocol, T, photoperiod, "
                             "...).");
  }
  if (!tmax) {
    throw std::runtime_error(file.string() +
                             ", header (line 1): no tmax column, and no duration given (--tmax).");
  }
}

namespace {

// A whole number from `least` to a million (days of a shift-work block).
int wholeNumber(const std::string& cell, const std::string& at, int least) {
  const double v = number(cell, at);
  // The upper bound also keeps the cast to int in range.
  if (!(v >= least && v <= 1e6 && v == std::trunc(v))) {
    throw std::runtime_error(at + context::quoted(cell) + " is not a whole number from " +
                             std::to_string(least) + " to 1000000.");
  }
  return static_cast<int>(v);
}

// The cells a row sets for its light protocol and pulses, with the columns they are in.
struct LightCells {
  // Only the options a row sets are written here; the others stay as protocols::Protocol starts
  // them.
  protocols::Protocol protocol;
  std::optional<protocols::Kind> named;      // the protocol column's kind
  // The pointers here and in PulseCells go into the columns vector given to applyRow, which must
  // stay in place until the row is done.
  std::vector<const DesignColumn*> options;  // the protocol's options set (and the kind)
  struct PulseCells {
    protocols::Pulse pulse;
    // Counts the cells set in this row, 3 for a complete pulse. The header check does not make
    // this needless, because a row can still leave one of the three empty.
    int cells = 0;
    const DesignColumn* column = nullptr;       // the last of its cells
    const DesignColumn* startColumn = nullptr;  // its start's
  };
  std::map<int, PulseCells> pulses;  // by number
};

// Reads a protocol or pulse cell into cells.
void readLightCell(const DesignColumn& c, const std::string& cell, const std::string& at,
                   LightCells& cells) {
  protocols::Protocol& p = cells.protocol;
  if (isPulse(c.kind)) {
    // Creates the entry at the pulse's first set cell. A pulse whose cells are all empty never
    // gets one, and so the row has no such pulse.
    LightCells::PulseCells& q = cells.pulses[c.index];
    const double v = number(cell, at);
    // A negative start is accepted here, since it can be cut into the template's schedule.
    // applyLight refuses it when the row has a protocol.
    if (c.kind == Kind::PulseStart) {
      q.pulse.start = v;
      q.startColumn = &c;
    }
    if (c.kind == Kind::PulseLight) q.pulse.light = v;
    if (c.kind == Kind::PulseHours) {
      if (!(v > 0)) throw std::runtime_error(at + "a pulse lasts more than 0 hours.");
      q.pulse.hours = v;
    }
    ++q.cells;
    q.column = &c;
    return;
  }
  // One set cell of any protocol column, even light alone, makes options non-empty and so has the
  // row's schedule built anew instead of taken from the template.
  cells.options.push_back(&c);
  switch (c.kind) {
    case Kind::Protocol:
      cells.named = protocols::kindNamed(cell);
      if (!cells.named) {
        throw std::runtime_error(at + context::quoted(cell) +
                                 " names no light protocol: use ld, constant, skeleton, jetlag "
                                 "or shiftwork.");
      }
      break;
    case Kind::Period:
      p.cycle.period = number(cell, at);
      // Only checks that need this cell alone are made here. The comparisons of photoperiod,
      // period and skeleton hours wait for applyLight, as the columns may come in any order.
      if (!(p.cycle.period > 0)) {
        throw std::runtime_error(at + "the period of the cycle is more than 0 hours.");
      }
      break;
    case Kind::Photoperiod:
      p.cycle.photoperiod = number(cell, at);
      if (!(p.cycle.photoperiod >= 0)) {
        throw std::runtime_error(at + "the photoperiod is 0 hours or more.");
      }
      break;
    case Kind::Light:
      p.cycle.light = number(cell, at);
      break;
    case Kind::Dark:
      p.cycle.dark = number(cell, at);
      break;
    case Kind::LightsOn:
      p.cycle.lightsOn = number(cell, at);
      break;
    case Kind::SkeletonHours:
      p.skeletonHours = number(cell, at);
      if (!(p.skeletonHours > 0)) {
        throw std::runtime_error(at + "a skeleton's pulses last more than 0 hours.");
      }
      break;
    case Kind::ShiftHours:
      p.shiftHours = number(cell, at);
      break;
    case Kind::ShiftDay:
      p.shiftDay = number(cell, at);
      if (!(p.shiftDay >= 0)) throw std::runtime_error(at + "the day is 0 or later.");
      break;
    case Kind::WorkDays:
      p.workDays = wholeNumber(cell, at, 1);
      break;
    case Kind::RestDays:
      p.restDays = wholeNumber(cell, at, 0);
      break;
    default:
      break;
  }
}

// Whether a protocol of this kind takes the option.
bool takes(protocols::Kind kind, Kind option) {
  using P = protocols::Kind;
  // A constant protocol takes nothing but its kind and light. Shift work also takes the jet lag
  // options, which is why kindOf looks at the work and rest days first.
  switch (option) {
    case Kind::Protocol:
    case Kind::Light:
      return true;
    case Kind::Period:
    case Kind::Photoperiod:
    case Kind::Dark:
    case Kind::LightsOn:
      return kind != P::Constant;
    case Kind::SkeletonHours:
      return kind == P::Skeleton;
    case Kind::ShiftHours:
    case Kind::ShiftDay:
      return kind == P::JetLag || kind == P::ShiftWork;
    case Kind::WorkDays:
    case Kind::RestDays:
      return kind == P::ShiftWork;
    default:
      return false;
  }
}

// The kind of a row's protocol: the one named, or the one its options belong to.
protocols::Kind kindOf(const LightCells& cells) {
  // A named kind is not changed by the other options; one that does not fit it is refused by takes
  // in applyLight.
  if (cells.named) return *cells.named;
  bool shift = false, work = false, skeleton = false;
  for (const DesignColumn* c : cells.options) {
    shift = shift || c->kind == Kind::ShiftHours || c->kind == Kind::ShiftDay;
    work = work || c->kind == Kind::WorkDays || c->kind == Kind::RestDays;
    skeleton = skeleton || c->kind == Kind::SkeletonHours;
  }
  // The order decides rows with mixed options. shift_h with work_days gives shift work, which
  // takes both; shift_h with skeleton_hours gives jet lag, and applyLight then refuses
  // skeleton_hours.
  return work       ? protocols::Kind::ShiftWork
         : shift    ? protocols::Kind::JetLag
         : skeleton ? protocols::Kind::Skeleton
                    : protocols::Kind::LightDark;
}

// Returns null when the row left that option empty; the callers then name the row's first option
// in the message instead.
const DesignColumn* columnOf(const LightCells& cells, Kind kind) {
  for (const DesignColumn* c : cells.options) {
    if (c->kind == kind) return c;
  }
  return nullptr;
}

// Gives the job the row's light: its protocol's schedule to the row's duration, or the
// template's schedule with the pulses cut in.
void applyLight(driver::Job& job, LightCells& cells, const DesignRow& row,
                const std::filesystem::path& file) {
  std::vector<protocols::Pulse> pulses;
  const DesignColumn* pulseColumn = nullptr;
  for (const auto& [k, q] : cells.pulses) {
    if (q.cells != 3) {
      throw std::runtime_error(where(file, row, *q.column) + "a pulse needs " +
                               pulseName(k, "start") + ", " + pulseName(k, "hours") + " and " +
                               pulseName(k, "light") + " all set (or all empty for no pulse).");
    }
    pulses.push_back(q.pulse);
    if (!pulseColumn) pulseColumn = q.column;
  }
  // Without protocol options the template's schedule stays, and without pulses as well the job's
  // light is left untouched.
  if (cells.options.empty()) {
    if (pulses.empty()) return;
    if (!(job.ldValues > 0)) {
      throw std::runtime_error(where(file, row, *pulseColumn) +
                               "a pulse needs a light-dark schedule: the template has no LD.txt "
                               "and the row names no protocol.");
    }
    // Each pulse is cut into the result of the one before, in order of number. Where two overlap
    // the higher number wins, and when it ends the light goes back to that of the earlier pulse if
    // that one still lasts.
    for (const auto& [k, q] : cells.pulses) {
      try {
        job.ld = pulsedSchedule(job.ld, q.pulse.start, q.pulse.hours, q.pulse.light);
      } catch (const std::exception& e) {
        throw std::runtime_error(where(file, row, *q.column) + e.what());
      }
    }
    return;
  }
  protocols::Protocol& p = cells.protocol;
  // The kind is settled before anything else, as the checks below depend on it.
  p.kind = kindOf(cells);
  for (const DesignColumn* c : cells.options) {
    if (!takes(p.kind, c->kind)) {
      throw std::runtime_error(where(file, row, *c) + "the " + protocols::kindName(p.kind) +
                               " protocol takes no " + c->name + ".");
    }
  }
  const DesignColumn& first = *cells.options.front();
  // Either value may be one the row did not set, so a T cell alone can fail here.
  if (p.kind != protocols::Kind::Constant && p.cycle.photoperiod > p.cycle.period) {
    const DesignColumn* c = columnOf(cells, Kind::Photoperiod);
    throw std::runtime_error(where(file, row, c ? *c : first) + "the photoperiod (" +
                             context::num(p.cycle.photoperiod) + " h) is longer than the period (" +
                             context::num(p.cycle.period) + " h).");
  }
  // Pulses of 1 h need 2 h and fit a photoperiod of 12 h; pulses of 7 h need 14 h and do not. An
  // exact fit passes.
  if (p.kind == protocols::Kind::Skeleton && 2 * p.skeletonHours > p.cycle.photoperiod) {
    const DesignColumn* c = columnOf(cells, Kind::SkeletonHours);
    throw std::runtime_error(where(file, row, c ? *c : first) + "a skeleton's two pulses of " +
                             context::num(p.skeletonHours) + " h do not fit in the photoperiod (" +
                             context::num(p.cycle.photoperiod) + " h).");
  }
  if (!(job.tmax > 0)) {
    throw std::runtime_error(where(file, row, first) + "the protocol is built for the row's " +
                             "duration, and tmax " + context::num(job.tmax) +
                             " is not more than 0 hours.");
  }
  for (const auto& [k, q] : cells.pulses) {
    if (!(q.pulse.start >= 0)) {
      // startColumn is set for every pulse here, because the first loop let through only pulses
      // with all three cells.
      throw std::runtime_error(where(file, row, *q.startColumn) +
                               "a pulse laid over a protocol starts at 0 h or later.");
    }
  }
  p.pulses = std::move(pulses);
  protocols::Schedule s;
  try {
    s = protocols::build(p, job.tmax);
  } catch (const std::exception& e) {
    // Asks p.pulses rather than the local vector, which has been moved from. With pulses present
    // the first pulse's column is named, otherwise the row's first option.
    throw std::runtime_error(where(file, row, p.pulses.empty() ? first : *pulseColumn) + e.what());
  }
  job.ld = s.table();
  // Marks the job as having a schedule even when the template had none; scheduleNote looks at this
  // before it reads the table.
  job.ldValues = 1;
}

}  // namespace

driver::Job applyRow(const driver::Job& base, const std::vector<DesignColumn>& columns,
                     const DesignRow& row, const std::filesystem::path& file) {
  // Works on a copy, so that one row's changes do not reach the next. The row must come from a
  // reader with these columns, and the columns must have passed checkColumns, since the indices
  // are not checked again here.
  driver::Job job = base;
  LightCells light;
  for (std::size_t k = 0; k < columns.size(); ++k) {
    const DesignColumn& c = columns[k];
    const std::string& cell = row.cells[k];
    if (cell.find_first_not_of(" \t") == std::string::npos) continue;  // the template's value
    const std::string at = where(file, row, c);
    if (isPulse(c.kind) || isProtocol(c.kind)) {
      // Light cells are only gathered in this loop, because the schedule depends on several of
      // them together and on the final tmax.
      readLightCell(c, cell, at, light);
      continue;
    }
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
      case Kind::Setting:
        if (c.name == "solver") {
          // bvp4c is refused by name, whatever findMethod says of it, because it does not
          // integrate an initial value problem.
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
        } else if (c.name == "jacobian") {
          if (cell != "differences" && cell != "exact") {
            throw std::runtime_error(at + context::quoted(cell) +
                                     " is neither differences nor exact.");
          }
          job.settings.jacobian = cell;
        } else if (c.name == "digits") {
          // The number serves only for the range check; the setting keeps the cell's text.
          const double d = number(cell, at);
          if (!(d >= 1 && d <= 17 && d == std::trunc(d))) {
            throw std::runtime_error(at + context::quoted(cell) +
                                     " is not a whole number from 1 to 17.");
          }
          job.settings.digits = cell;
        } else {
          // Takes the keys without a branch of their own. A key added to kSettingKeys needs a line
          // here or a branch above, or its cell is parsed as a number and then dropped.
          const double v = number(cell, at);
          if (c.name == "relt") job.settings.relt = v;
          if (c.name == "abst") job.settings.abst = v;
          if (c.name == "maxStep") job.settings.maxStep = v;
          if (c.name == "refine") job.settings.refine = v;
        }
        break;
      default:
        break;
    }
  }
  // A non-finite tmax can only be the template's own, since number() lets none through from a
  // cell. The tmax column, if there is one, was therefore empty in this row.
  if (!std::isfinite(job.tmax)) {
    for (const auto& c : columns) {
      if (c.kind == Kind::Tmax) {
        throw std::runtime_error(where(file, row, c) + "empty, and no duration given (--tmax).");
      }
    }
  }
  applyLight(job, light, row, file);
  return job;
}

context::Table pulsedSchedule(const context::Table& ld, double start, double hours, double light) {
  if (ld.empty() || ld.cols() < 2) {
    throw std::runtime_error("the light-dark schedule holds no values to pulse.");
  }
  const std::size_t n = ld.rows();
  // Equal times are allowed, as two rows at one time make a step; the search in inForce and the
  // passes below need the order.
  for (std::size_t r = 1; r < n; ++r) {
    if (ld.at(r, 0) < ld.at(r - 1, 0)) {
      throw std::runtime_error("a pulse needs the schedule's times in order, and LD.txt row " +
                               std::to_string(r + 1) + " goes back in time.");
    }
  }
  const double end = start + hours;
  // The row in force at t: the last whose time is at most t, or the first before them all.
  const auto inForce = [&](double t) {
    // Among rows of equal time the last one wins.
    std::size_t k = 0;
    while (k + 1 < n && ld.at(k + 1, 0) <= t) ++k;
    return k;
  };
  context::Table out(0, ld.cols());
  std::vector<double> row(ld.cols());
  // Appends row from with its time replaced by t, so an inserted row carries the other values in
  // force at that moment. Only column 1 is changed, and only when lit.
  const auto push = [&](double t, std::size_t from, bool lit) {
    auto src = ld.row(from);
    std::copy(src.begin(), src.end(), row.begin());
    row[0] = t;
    if (lit) row[1] = light;
    out.appendRow(row);
  };
  // One index runs through the table once. With rows (0, 100), (12, 0), (24, 100) and a pulse of
  // light 500 from 10 for 4 hours, the result is (0, 100), (10, 500), (12, 500), (14, 0), (24,
  // 100).
  std::size_t r = 0;
  for (; r < n && ld.at(r, 0) < start; ++r) push(ld.at(r, 0), r, false);
  push(start, inForce(start), true);
  // Skips the rows exactly at start: the row just pushed already carries the values of the last of
  // them.
  for (; r < n && ld.at(r, 0) <= start; ++r) {
  }
  for (; r < n && ld.at(r, 0) < end; ++r) push(ld.at(r, 0), r, true);
  // Restores the light the unpulsed table has at the end. A row already at that time does so by
  // itself and is copied below. A pulse that ends after the last row lengthens the table.
  if (r == n || ld.at(r, 0) != end) push(end, inForce(end), false);
  for (; r < n; ++r) push(ld.at(r, 0), r, false);
  return out;
}

std::optional<std::string> scheduleNote(const driver::Job& job) {
  if (!(job.ldValues > 0) || job.ld.empty() || job.ld.cols() < 2) return std::nullopt;
  const std::size_t last = job.ld.rows() - 1;
  const double end = job.ld.at(last, 0);
  // No note when the run ends exactly at the last row. A run of 72 h on a table ending at 48 h is
  // noted as staying at the last light for 24 h.
  if (!(job.tmax > end)) return std::nullopt;
  std::string n = "The run lasts ";
  appendNumber(n, job.tmax);
  n += " h but LD.txt's last row is at ";
  appendNumber(n, end);
  n += " h: from there on the light stays at ";
  appendNumber(n, job.ld.at(last, 1));
  n += " for ";
  appendNumber(n, job.tmax - end);
  n += " h.";
  return n;
}

std::string pastScheduleWarning(std::size_t past, std::size_t rows, std::size_t firstRow,
                                const std::string& note) {
  if (past == 0) return {};
  std::string lowered = note;
  // Fits the note into the parentheses below: its first capital is lowered, ASCII letters only,
  // and its full stop dropped.
  if (!lowered.empty() && lowered[0] >= 'A' && lowered[0] <= 'Z') lowered[0] += 'a' - 'A';
  if (!lowered.empty() && lowered.back() == '.') lowered.pop_back();
  return std::to_string(past) + " of " + std::to_string(rows) + " rows run past the last row " +
         "of their light-dark schedule, whose light then stays as it is (the first, row " +
         std::to_string(firstRow) + ": " + lowered + "); the message of such a row says so.";
}

}  // namespace scan
