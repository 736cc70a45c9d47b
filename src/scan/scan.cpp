// The scan runner: plan, resume, the pool, rows put back in design order and flushed.
#include "scan/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include "context/message.h"
#include "model/layout.h"
#include "model/names.h"
#include "scan/csv.h"
#include "scan/output_file.h"
#include "scan/pool.h"
#include "scan/progress.h"

namespace scan {

namespace fs = std::filesystem;

namespace {

// Appends the row's cells in place of the rest of a failed row.
void appendEmpty(std::string& line, std::size_t n) { line.append(n, ','); }

std::string ioError(const fs::path& p, const char* what) {
  return "Cannot " + std::string(what) + " " + p.string() + ": " + std::strerror(errno) + ".";
}

// Splits the --measure list into measure names and output codes (whole numbers, O<c> or a
// code's name): the named measures (min, max, mean, tpeak when none is named) of the columns
// of those codes (every column when none is given). Measure columns are named after their
// output code, so a code must name exactly one column of the .ops file.
void chooseMeasures(const std::string& list, const model::Names& quantities, ScanPlan& plan) {
  if (list.empty()) return;
  std::string names;
  std::vector<std::string> codes;
  std::size_t pos = 0;
  while (pos <= list.size()) {
    const std::size_t comma = std::min(list.find(',', pos), list.size());
    const std::string item = list.substr(pos, comma - pos);
    pos = comma + 1;
    if (!item.empty() && item.find_first_not_of("0123456789") == std::string::npos) {
      codes.push_back(item);
    } else if (const int c = quantities.findOutput(item); c > 0) {
      codes.push_back(std::to_string(c));
    } else {
      names += (names.empty() ? "" : ",") + item;
    }
  }
  plan.measures = parseMeasures(names.empty() ? "min,max,mean,tpeak" : names);
  plan.base.keepStatesHours = statesHoursFor(plan.measures);
  const std::vector<double>& ops = plan.base.outputCodes;
  const std::string file = plan.base.model + ".ops";
  const auto columnsOf = [&](double code) {
    std::vector<std::size_t> at;
    for (std::size_t j = 0; j < ops.size(); ++j) {
      if (ops[j] == code) at.push_back(j);
    }
    return at;
  };
  const auto single = [&](double code, const std::vector<std::size_t>& at) {
    if (at.size() > 1) {
      std::string c;
      appendNumber(c, code);
      throw std::runtime_error("The template's " + file + " lists output code " + c +
                               " twice (entries " + std::to_string(at[0] + 1) + " and " +
                               std::to_string(at[1] + 1) +
                               "), so its measure columns would have one name.");
    }
  };
  if (codes.empty()) {
    for (std::size_t j = 0; j < ops.size(); ++j) {
      single(ops[j], columnsOf(ops[j]));
      plan.measuredColumns.push_back(j);
    }
    return;
  }
  const auto refuse = [&](const std::string& code, const std::string& why) {
    throw std::runtime_error("--measure " + list + ": output code " + code + why);
  };
  for (const std::string& c : codes) {
    const double code = std::stod(c);
    const std::vector<std::size_t> at = columnsOf(code);
    if (at.empty()) refuse(c, " is not among the codes of the template's " + file + ".");
    single(code, at);
    if (std::find(plan.measuredColumns.begin(), plan.measuredColumns.end(), at[0]) !=
        plan.measuredColumns.end()) {
      refuse(c, " is given twice.");
    }
    plan.measuredColumns.push_back(at[0]);
  }
}

}  // namespace

ScanPlan planScan(const ScanOptions& o) {
  ScanPlan plan;
  plan.base = driver::jobFromFolder(o.templateDir, o.model, o.tmax.value_or(NAN));
  const model::Names names = model::Names::forFolder(o.templateDir, plan.base.model);
  chooseMeasures(o.measures, names, plan);
  plan.designText = readDesignText(o.design, o.cancel);
  DesignReader reader(o.design, plan.designText);
  plan.columns = reader.columns();
  plan.designHeader = reader.headerLine();
  checkColumns(plan.columns, plan.base, o.tmax.has_value(), o.design);

  // Every row is checked now, so a bad one is refused before any job runs.
  DesignRow row;
  while (reader.next(row)) {
    if (const auto note = scheduleNote(applyRow(plan.base, plan.columns, row, o.design))) {
      if (plan.pastSchedule++ == 0) {
        plan.firstPastRow = row.row;
        plan.firstPastNote = *note;
      }
    }
    if (o.cancel && o.cancel->load(std::memory_order_relaxed)) {
      throw std::runtime_error("Interrupted while checking the design, before any job ran.");
    }
  }
  plan.rows = reader.rowCount();

  plan.header = scanHeader(plan, names);
  return plan;
}

std::string scanHeader(const ScanPlan& plan, const model::Names& names) {
  // The row, the design's columns, the outcome, the final states and the measures, the last
  // two by the names of their states and output columns.
  std::string h = "row";
  for (const auto& c : plan.columns) {
    h.push_back(',');
    appendCsvField(h, c.name);
  }
  h += ",status,message,rows,t_end";
  for (std::size_t k = 1; k <= plan.base.states.size(); ++k) {
    std::string name = k <= static_cast<std::size_t>(model::kNumStates)
                           ? names.state(static_cast<int>(k))
                           : std::string("S").append(std::to_string(k));
    h.push_back(',');
    appendCsvField(h, name.append("_end"));
  }
  const std::vector<std::string> columns = names.outputColumns(plan.base.outputCodes);
  for (std::size_t j : plan.measuredColumns) {
    for (const Measure* m : plan.measures) {
      h.push_back(',');
      appendCsvField(h, std::string(columns[j]).append("_").append(m->name));
    }
  }
  return h;
}

std::string formatRow(std::size_t rowNumber, const std::vector<std::string>& cells,
                      const driver::Result& r, const ScanPlan& plan) {
  std::string line = std::to_string(rowNumber);
  for (const auto& cell : cells) {
    line.push_back(',');
    appendCsvField(line, cell);
  }
  line.push_back(',');
  line += driver::statusName(r.status);
  line.push_back(',');
  std::string message = r.message;
  for (char& ch : message) {
    if (ch == '\n' || ch == '\r') ch = ' ';  // one output row is one line
  }
  appendCsvField(line, message);
  line.push_back(',');
  line += std::to_string(r.rows());
  const std::size_t numStates = plan.base.states.size();
  const std::size_t numMeasures = plan.measures.size() * plan.measuredColumns.size();
  if (r.status == driver::Status::Failed) {
    appendEmpty(line, 1 + numStates + numMeasures);
    return line;
  }
  line.push_back(',');
  if (r.rows() > 0) appendNumber(line, r.finalTime);
  for (std::size_t k = 0; k < numStates; ++k) {
    line.push_back(',');
    if (k < r.finalState.size()) appendNumber(line, r.finalState[k]);
  }
  if (numMeasures > 0) {
    // Every column up to the last one asked for, then the ones asked for in their order.
    std::vector<double> values;
    const std::size_t upTo =
        *std::max_element(plan.measuredColumns.begin(), plan.measuredColumns.end()) + 1;
    computeMeasures(r, upTo, plan.measures, values);
    const std::size_t m = plan.measures.size();
    for (std::size_t j : plan.measuredColumns) {
      for (std::size_t k = 0; k < m; ++k) {
        line.push_back(',');
        if (!std::isnan(values[j * m + k])) appendNumber(line, values[j * m + k]);
      }
    }
  }
  return line;
}

namespace {

// What an output holds: a whole header line (this scan's), the complete rows after it (checked
// to be the rows firstRow, firstRow + 1, ... in order, each number whole), and the bytes up to
// the end of the last complete line.
struct ExistingRows {
  bool header = false;
  std::size_t complete = 0;
  std::uint64_t keep = 0;
  std::uint64_t size = 0;
};

ExistingRows readExisting(const LockedOutput& out, const std::string& header,
                          std::size_t firstRow) {
  ExistingRows e;
  e.size = out.size();
  const std::string name = out.path().string();
  std::vector<char> buf(1 << 16);
  std::string line;
  const auto foreign = [&] {
    throw std::runtime_error("The output " + name +
                             " holds another scan's rows (its header differs from this "
                             "scan's): remove it or choose another output.");
  };
  std::uint64_t offset = 0;
  while (offset < e.size) {
    const std::size_t got = out.readAt(offset, buf.data(), buf.size());
    if (got == 0) break;
    for (std::size_t k = 0; k < got; ++k) {
      const char ch = buf[k];
      if (ch != '\n') {
        line.push_back(ch);
        if (!e.header && line.size() > header.size()) foreign();
        continue;
      }
      if (!e.header) {
        if (line != header) foreign();
        e.header = true;
      } else {
        const std::string expect = std::to_string(firstRow + e.complete) + ",";
        if (line.rfind(expect, 0) != 0) {
          throw std::runtime_error("The output " + name + ", line " +
                                   std::to_string(e.complete + 2) + ": expected row " +
                                   std::to_string(firstRow + e.complete) +
                                   " of this scan; the file was not written by it.");
        }
        ++e.complete;
      }
      e.keep = offset + k + 1;
      line.clear();
    }
    offset += got;
  }
  // Without a whole header, only a header cut by an interruption is taken as this scan's.
  if (!e.header && header.rfind(line, 0) != 0) foreign();
  return e;
}

// Makes the output ready for this scan's rows and returns how many it holds already. A new (or
// headerless) output gets this scan's record, then its header. Rows there are kept only when the
// record beside them says they come from this scan's design, template and options; a row cut by
// an interruption is cut away.
std::size_t prepareOutput(LockedOutput& out, const ScanPlan& plan, const ScanOptions& o) {
  const ScanRecord now = scanRecord(plan, o);
  const ExistingRows e = readExisting(out, plan.header, o.firstRow);
  const std::string name = o.out.string();
  if (!e.header) {
    writeRecord(o.out, now);
    out.truncate(0);
    out.append(plan.header + "\n");
    return 0;
  }
  const std::optional<ScanRecord> kept = readRecord(o.out);
  const std::string difference = kept ? recordDifference(*kept, now) : std::string();
  if (e.complete > 0 && !kept) {
    throw std::runtime_error("The output " + name + " holds " + std::to_string(e.complete) +
                             " rows but no record of the scan that made them (" +
                             recordPath(o.out).string() +
                             "), so they cannot be checked against this scan: remove the output "
                             "or choose another.");
  }
  if (e.complete > 0 && !difference.empty()) {
    throw std::runtime_error("The output " + name + " holds rows of another scan: " + difference +
                             ". Remove it (and " + recordPath(o.out).string() +
                             ") or choose another output.");
  }
  if (e.complete > plan.rows) {
    throw std::runtime_error("The output " + name + " holds " + std::to_string(e.complete) +
                             " rows, more than the design's " + std::to_string(plan.rows) + ".");
  }
  if (!kept || !difference.empty()) writeRecord(o.out, now);
  if (e.keep < e.size) out.truncate(e.keep);  // a row cut by an interruption
  return e.complete;
}

// The folder --keep-results names, opened once; each row's folder in it is made (or a link
// planted there replaced) and emptied of what an earlier run left (partial files, an old
// report) before the row's files go in. The row's files are written through the folder's open
// handle, so a folder swapped for a link meanwhile is never written through.
class KeptResults {
 public:
  explicit KeptResults(const fs::path& dir) : m_dir(dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    m_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_fd < 0) throw std::runtime_error(ioError(dir, "open the results folder"));
  }
  ~KeptResults() { ::close(m_fd); }
  KeptResults(const KeptResults&) = delete;
  KeptResults& operator=(const KeptResults&) = delete;

  void write(std::size_t row, const driver::Result& r) const {
    const std::string name = std::to_string(row);
    const fs::path shown = m_dir / name;
    const int fd = openRowFolder(name, shown);
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    clear(fd, shown);
    try {
      // Through the open folder where /proc gives it a name; by its path otherwise.
      const fs::path through = "/proc/self/fd/" + std::to_string(fd);
      std::error_code ec;
      driver::writeResultFiles(r, fs::is_directory(through, ec) ? through : shown);
    } catch (const std::exception& e) {
      throw std::runtime_error("Cannot keep row " + name + "'s results in " + shown.string() +
                               ": " + e.what());
    }
  }

 private:
  int openRowFolder(const std::string& name, const fs::path& shown) const {
    for (int attempt = 0; attempt < 10; ++attempt) {
      if (::mkdirat(m_fd, name.c_str(), 0777) != 0 && errno != EEXIST) {
        throw std::runtime_error(ioError(shown, "create"));
      }
      const int fd = ::openat(m_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) return fd;
      struct stat st {};
      if (::fstatat(m_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        // A link in place of the row's folder: replaced by a folder of our own.
        ::unlinkat(m_fd, name.c_str(), 0);
        continue;
      }
      if (errno == ENOENT) continue;
      throw std::runtime_error("Cannot keep row " + name + "'s results: " + shown.string() +
                               " is not a folder of its own (" + std::strerror(errno) + ").");
    }
    throw std::runtime_error("Cannot keep row " + name + "'s results: " + shown.string() +
                             " is replaced again and again.");
  }

  // Removes the files (and links) an earlier run of the row left; subfolders are not ours.
  static void clear(int fd, const fs::path& shown) {
    const int listed = ::dup(fd);
    DIR* d = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!d) {
      if (listed >= 0) ::close(listed);
      throw std::runtime_error(ioError(shown, "list"));
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    for (const std::string& n : names) {
      struct stat st {};
      if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
        ::unlinkat(fd, n.c_str(), 0);
      }
    }
  }

  fs::path m_dir;
  int m_fd = -1;
};

// Whether p is dir or lies inside it (links resolved, as far as p exists).
bool inside(const fs::path& p, const fs::path& dir) {
  std::error_code ec;
  const fs::path d = fs::canonical(dir, ec);
  if (ec) return false;
  const fs::path q = fs::weakly_canonical(fs::absolute(p, ec), ec);
  if (ec) return false;
  auto [dEnd, qAt] = std::mismatch(d.begin(), d.end(), q.begin(), q.end());
  return dEnd == d.end();
}

}  // namespace

void checkScanOptions(const ScanOptions& o) {
  if (o.tmax && !std::isfinite(*o.tmax)) {
    throw std::runtime_error("--tmax " + context::num(*o.tmax) +
                             ": the duration is not a finite number of hours.");
  }
  if (o.jobs > 0) checkThreads(o.jobs, "--jobs");
  if (inside(o.out, o.templateDir)) {
    throw std::runtime_error("The output " + o.out.string() + " lies inside the template folder " +
                             o.templateDir.string() +
                             ", which a scan only reads: choose an output outside it.");
  }
  if (o.keepResults && inside(*o.keepResults, o.templateDir)) {
    throw std::runtime_error("The results folder " + o.keepResults->string() +
                             " (--keep-results) lies inside the template folder " +
                             o.templateDir.string() + ", which a scan only reads.");
  }
}

ScanRecord scanRecord(const ScanPlan& plan, const ScanOptions& o) {
  // The template's digest leaves out the duration, which is recorded on its own.
  driver::Job base = plan.base;
  base.tmax = 0;
  ScanRecord r;
  r.emplace_back("design", plan.designText ? digestOf(*plan.designText) : std::string("none"));
  r.emplace_back("template", jobDigest(base));
  r.emplace_back("model", plan.base.model);
  r.emplace_back("tmax", o.tmax ? context::num(*o.tmax) : std::string("none"));
  r.emplace_back("measure", o.measures.empty() ? std::string("none") : o.measures);
  r.emplace_back("first-row", std::to_string(o.firstRow));
  return r;
}

std::size_t resumeOutput(const fs::path& out, const std::string& header, std::size_t firstRow,
                         std::size_t designRows) {
  LockedOutput file(out);
  const ExistingRows e = readExisting(file, header, firstRow);
  if (!e.header) {
    file.truncate(0);
    file.append(header + "\n");
    return 0;
  }
  if (e.complete > designRows) {
    throw std::runtime_error("The output " + out.string() + " holds " + std::to_string(e.complete) +
                             " rows, more than the design's " + std::to_string(designRows) + ".");
  }
  if (e.keep < e.size) file.truncate(e.keep);
  return e.complete;
}

ScanSummary runScan(const ScanOptions& o) {
  checkScanOptions(o);
  // One writer per output, from before the inputs are read to the last row.
  LockedOutput out(o.out);
  ScanPlan plan;
  ScanSummary summary;
  try {
    plan = planScan(o);
    summary.rows = plan.rows;
    summary.pastSchedule = plan.pastSchedule;
    if (plan.pastSchedule > 0) summary.firstPastRow = o.firstRow + plan.firstPastRow - 1;
    summary.firstPastNote = plan.firstPastNote;
    summary.warning = pastScheduleWarning(plan.pastSchedule, plan.rows, summary.firstPastRow,
                                          summary.firstPastNote);
    summary.skipped = prepareOutput(out, plan, o);
  } catch (...) {
    out.discardIfCreated();
    throw;
  }
  std::optional<KeptResults> kept;
  if (o.keepResults) kept.emplace(*o.keepResults);

  // The rows run are the rows checked: the design's text as read by the plan.
  DesignReader reader(o.design, plan.designText);
  DesignRow row;
  for (std::size_t k = 0; k < summary.skipped; ++k) reader.next(row);

  // Rows given out wait here with their cells until their result comes.
  std::map<std::size_t, std::vector<std::string>> cellsOf;
  // The notes of rows that run past their schedule's end, for their message when it is ok.
  std::map<std::size_t, std::string> notes;
  // Finished rows waiting for earlier ones.
  std::map<std::size_t, std::pair<driver::Status, std::string>> ready;
  std::size_t nextToWrite = 0;
  std::size_t finished = 0;
  std::mutex cellsMutex;
  Progress progress(plan.rows - summary.skipped, o.progress);

  const NextJob next = [&]() -> std::optional<driver::Job> {
    if (!reader.next(row)) return std::nullopt;
    driver::Job job = applyRow(plan.base, plan.columns, row, o.design);
    std::optional<std::string> note = plan.pastSchedule > 0 ? scheduleNote(job) : std::nullopt;
    std::lock_guard lock(cellsMutex);
    cellsOf.emplace(row.row - 1 - summary.skipped, row.cells);
    if (note) notes.emplace(row.row - 1 - summary.skipped, std::move(*note));
    return job;
  };
  PoolOptions po;
  po.threads = o.jobs;
  po.cancel = o.cancel;
  po.jobCount = plan.rows - summary.skipped;
  std::map<std::size_t, std::string> lines;  // formatted on the workers
  std::mutex linesMutex;
  po.afterRun = [&](std::size_t index, driver::Result& r) {
    const std::size_t number = o.firstRow + summary.skipped + index;
    if (kept) kept->write(number, r);
    std::vector<std::string> cells;
    {
      std::lock_guard lock(cellsMutex);
      auto it = cellsOf.find(index);
      cells = std::move(it->second);
      cellsOf.erase(it);
      if (auto n = notes.find(index); n != notes.end()) {
        if (r.status == driver::Status::Ok && r.message.empty()) r.message = std::move(n->second);
        notes.erase(n);
      }
    }
    std::string line = formatRow(number, cells, r, plan);
    std::lock_guard lock(linesMutex);
    lines.emplace(index, std::move(line));
  };
  const JobDone done = [&](std::size_t index, driver::Result& r) {
    std::string line;
    {
      std::lock_guard lock(linesMutex);
      auto it = lines.find(index);
      line = std::move(it->second);
      lines.erase(it);
    }
    ready.emplace(index, std::make_pair(r.status, std::move(line)));
    ++finished;
    std::string text;
    for (auto it = ready.begin(); it != ready.end() && it->first == nextToWrite;
         it = ready.erase(it)) {
      text += it->second.second;
      text.push_back('\n');
      const driver::Status status = it->second.first;
      ++(status == driver::Status::Ok          ? summary.ok
         : status == driver::Status::EarlyStop ? summary.earlyStop
                                               : summary.failed);
      ++nextToWrite;
    }
    if (!text.empty()) out.append(text);
    summary.written = nextToWrite;
    progress.update(finished);
  };
  if (po.jobCount > 0) runPool(next, done, po);
  progress.finish(summary.written);
  // Rows finished after a gap left by an interruption are not written: the file stays a
  // prefix of the design, which is what a resumed scan relies on.
  summary.interrupted = o.cancel && o.cancel->load();
  return summary;
}

}  // namespace scan
