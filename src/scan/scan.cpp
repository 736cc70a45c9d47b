// The scan runner: plan, resume, the pool, rows put back in design order and flushed.
#include "scan/scan.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include "scan/csv.h"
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

// Splits the --measure list into measure names and output codes (whole numbers): the named
// measures (min, max, mean, tpeak when none is named) of the columns of those codes (every
// column when none is given). Measure columns are named by output code, so a code must name
// exactly one column of the .ops file.
void chooseMeasures(const std::string& list, ScanPlan& plan) {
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
    } else {
      names += (names.empty() ? "" : ",") + item;
    }
  }
  plan.measures = parseMeasures(names.empty() ? "min,max,mean,tpeak" : names);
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
  for (const std::string& c : codes) {
    const double code = std::stod(c);
    const std::vector<std::size_t> at = columnsOf(code);
    if (at.empty()) {
      throw std::runtime_error("--measure " + list + ": output code " + c +
                               " is not among the codes of the template's " + file + ".");
    }
    single(code, at);
    if (std::find(plan.measuredColumns.begin(), plan.measuredColumns.end(), at[0]) !=
        plan.measuredColumns.end()) {
      throw std::runtime_error("--measure " + list + ": output code " + c + " is given twice.");
    }
    plan.measuredColumns.push_back(at[0]);
  }
}

}  // namespace

ScanPlan planScan(const ScanOptions& o) {
  ScanPlan plan;
  plan.base = driver::jobFromFolder(o.templateDir, o.model, o.tmax.value_or(NAN));
  chooseMeasures(o.measures, plan);
  DesignReader reader(o.design);
  plan.columns = reader.columns();
  plan.designHeader = reader.headerLine();
  checkColumns(plan.columns, plan.base, o.tmax.has_value(), o.design);

  // Every row is checked now, so a bad one is refused before any job runs.
  DesignRow row;
  while (reader.next(row)) {
    applyRow(plan.base, plan.columns, row, o.design);
    if (o.cancel && o.cancel->load(std::memory_order_relaxed)) {
      throw std::runtime_error("Interrupted while checking the design, before any job ran.");
    }
  }
  plan.rows = reader.rowCount();

  // The output's columns: the row, the design's columns, then the outcome.
  std::string& h = plan.header;
  h = "row";
  for (const auto& c : plan.columns) {
    h.push_back(',');
    appendCsvField(h, c.name);
  }
  h += ",status,message,rows,t_end";
  for (std::size_t k = 1; k <= plan.base.states.size(); ++k) h += ",S" + std::to_string(k) + "_end";
  for (std::size_t j : plan.measuredColumns) {
    std::string code;
    appendNumber(code, plan.base.outputCodes[j]);
    for (const Measure* m : plan.measures) h += ",O" + code + "_" + std::string(m->name);
  }
  return plan;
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

std::size_t resumeOutput(const fs::path& out, const std::string& header, std::size_t firstRow,
                         std::size_t designRows) {
  std::error_code ec;
  const bool exists = fs::exists(out, ec);
  if (!exists || fs::file_size(out, ec) == 0) {
    std::FILE* f = std::fopen(out.c_str(), "wb");
    if (!f) throw std::runtime_error(ioError(out, "create"));
    const bool ok = std::fputs((header + "\n").c_str(), f) >= 0;
    if (std::fclose(f) != 0 || !ok) throw std::runtime_error(ioError(out, "write"));
    return 0;
  }
  if (!fs::is_regular_file(out, ec)) {
    throw std::runtime_error("The output " + out.string() + " is not a regular file.");
  }
  std::FILE* f = std::fopen(out.c_str(), "rb");
  if (!f) throw std::runtime_error(ioError(out, "open"));
  std::string line;
  std::size_t complete = 0;  // data rows ending with a line end
  std::uintmax_t keep = 0;   // bytes up to the end of the last complete line
  std::uintmax_t offset = 0;
  bool first = true;
  int ch = 0;
  std::string fault;
  while (fault.empty() && (ch = std::getc(f)) != EOF) {
    ++offset;
    if (ch != '\n') {
      line.push_back(static_cast<char>(ch));
      continue;
    }
    if (first) {
      if (line != header) {
        fault = "The output " + out.string() +
                " holds another scan's rows (its header differs from this scan's): remove it "
                "or choose another output.";
      }
      first = false;
    } else {
      const std::string expect = std::to_string(firstRow + complete) + ",";
      if (line.rfind(expect, 0) != 0) {
        fault = "The output " + out.string() + ", line " + std::to_string(complete + 2) +
                ": expected row " + std::to_string(firstRow + complete) +
                " of this scan; the file was not written by it.";
      }
      ++complete;
    }
    keep = offset;
    line.clear();
  }
  const bool readFailed = std::ferror(f) != 0;
  std::fclose(f);
  if (readFailed) throw std::runtime_error(ioError(out, "read"));
  if (!fault.empty()) throw std::runtime_error(fault);
  if (first) {
    // Not even the header is whole: start again.
    fs::remove(out, ec);
    return resumeOutput(out, header, firstRow, designRows);
  }
  if (complete > designRows) {
    throw std::runtime_error("The output " + out.string() + " holds " + std::to_string(complete) +
                             " rows, more than the design's " + std::to_string(designRows) + ".");
  }
  if (keep < offset) fs::resize_file(out, keep);  // a row cut by an interruption
  return complete;
}

ScanSummary runScan(const ScanOptions& o) {
  const ScanPlan plan = planScan(o);
  ScanSummary summary;
  summary.rows = plan.rows;
  summary.skipped = resumeOutput(o.out, plan.header, o.firstRow, plan.rows);

  std::FILE* out = std::fopen(o.out.c_str(), "ab");
  if (!out) throw std::runtime_error(ioError(o.out, "open"));
  struct Closer {
    std::FILE* f;
    ~Closer() {
      if (f) std::fclose(f);
    }
  } closer{out};

  DesignReader reader(o.design);
  DesignRow row;
  for (std::size_t k = 0; k < summary.skipped; ++k) reader.next(row);

  // Rows given out wait here with their cells until their result comes.
  std::map<std::size_t, std::vector<std::string>> cellsOf;
  // Finished rows waiting for earlier ones.
  std::map<std::size_t, std::pair<driver::Status, std::string>> ready;
  std::size_t nextToWrite = 0;
  std::size_t finished = 0;
  std::mutex cellsMutex;
  Progress progress(plan.rows - summary.skipped, o.progress);

  const NextJob next = [&]() -> std::optional<driver::Job> {
    if (!reader.next(row)) return std::nullopt;
    driver::Job job = applyRow(plan.base, plan.columns, row, o.design);
    std::lock_guard lock(cellsMutex);
    cellsOf.emplace(row.row - 1 - summary.skipped, row.cells);
    return job;
  };
  PoolOptions po;
  po.threads = o.jobs;
  po.cancel = o.cancel;
  std::map<std::size_t, std::string> lines;  // formatted on the workers
  std::mutex linesMutex;
  po.afterRun = [&](std::size_t index, driver::Result& r) {
    const std::size_t number = o.firstRow + summary.skipped + index;
    if (o.keepResults) {
      const fs::path dir = *o.keepResults / std::to_string(number);
      fs::create_directories(dir);
      driver::writeResultFiles(r, dir);
    }
    std::vector<std::string> cells;
    {
      std::lock_guard lock(cellsMutex);
      auto it = cellsOf.find(index);
      cells = std::move(it->second);
      cellsOf.erase(it);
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
    bool wrote = false;
    for (auto it = ready.begin(); it != ready.end() && it->first == nextToWrite;
         it = ready.erase(it)) {
      std::string& text = it->second.second;
      text.push_back('\n');
      if (std::fwrite(text.data(), 1, text.size(), out) != text.size()) {
        throw std::runtime_error(ioError(o.out, "write"));
      }
      const driver::Status status = it->second.first;
      ++(status == driver::Status::Ok          ? summary.ok
         : status == driver::Status::EarlyStop ? summary.earlyStop
                                               : summary.failed);
      ++nextToWrite;
      wrote = true;
    }
    if (wrote && std::fflush(out) != 0) throw std::runtime_error(ioError(o.out, "write"));
    summary.written = nextToWrite;
    progress.update(finished);
  };
  runPool(next, done, po);
  progress.finish(summary.written);
  // Rows finished after a gap left by an interruption are not written: the file stays a
  // prefix of the design, which is what a resumed scan relies on.
  summary.interrupted = o.cancel && o.cancel->load();
  closer.f = nullptr;
  if (std::fclose(out) != 0) throw std::runtime_error(ioError(o.out, "write"));
  return summary;
}

}  // namespace scan
