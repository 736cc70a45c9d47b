// A scan: every row of a design run as a job made from a template folder, on the worker pool,
// into one CSV file of one row per job in design order. Rows are written (and flushed) as soon
// as every row before them is done, so an interrupted scan keeps a prefix of its rows, and the
// same scan run again resumes after them. One scan at a time writes an output (it holds the
// file's lock), the design is read once, and a resume checks by the record beside the output
// (OUT.scan-id) that its rows come from the same design, template and options.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/job.h"
#include "model/names.h"
#include "scan/design.h"
#include "scan/measures.h"
#include "scan/scan_record.h"

namespace scan {

struct ScanOptions {
  std::filesystem::path design;
  std::filesystem::path templateDir;
  std::filesystem::path out;
  std::string model;           ///< the template's model; empty for its only .ops file
  std::optional<double> tmax;  ///< the duration of rows that set none
  unsigned jobs = 0;           ///< worker threads; 0 for every core
  std::string measures;        ///< a comma-separated list of measure names; empty for none
  std::optional<std::filesystem::path> keepResults;  ///< each job's result files in DIR/<row>/
  std::size_t firstRow = 1;  ///< the number of the design's first row in the output
  bool progress = true;      ///< progress on standard error
  const std::atomic<bool>* cancel = nullptr;
};

/// What a scan needs before any job runs: the template, the design's columns, its row count
/// (every row checked), the measures and the output's header line.
struct ScanPlan {
  driver::Job base;
  std::vector<DesignColumn> columns;
  std::shared_ptr<const std::string> designText;  ///< the design as read, once
  std::string designHeader;
  std::size_t rows = 0;
  std::vector<const Measure*> measures;
  std::vector<std::size_t> measuredColumns;  ///< output columns (from 0) the measures are of
  std::string header;                        ///< the output's first line, without its line end
  // The rows whose run lasts past their light-dark schedule's last row.
  std::size_t pastSchedule = 0;
  std::size_t firstPastRow = 0;  ///< the first of them (its design row, from 1)
  std::string firstPastNote;     ///< and its note
};

/// Reads the template and the design (once, whole) and checks every row against the template,
/// throwing for the first fault (naming file, row and column) before any job runs.
ScanPlan planScan(const ScanOptions& o);

/// The output's header line of a plan: `row`, the design's columns, the outcome (`status`,
/// `message`, `rows`, `t_end`), `<state>_end` per state and `<column>_<measure>` per measured
/// output column, by the quantities' names.
std::string scanHeader(const ScanPlan& plan, const model::Names& names);

/// Refuses, before anything is read or written, options no scan can stand behind: a duration
/// that is no finite number, more worker threads than the machine gives, an output or a
/// results folder inside the template folder.
void checkScanOptions(const ScanOptions& o);

/// What the output's rows are made from: digests of the design and of the template job, and
/// every option that changes a row.
ScanRecord scanRecord(const ScanPlan& plan, const ScanOptions& o);

struct ScanSummary {
  std::size_t rows = 0;                           ///< rows of the design
  std::size_t skipped = 0;                        ///< already in the output when the scan started
  std::size_t written = 0;                        ///< written by this scan
  std::size_t ok = 0, earlyStop = 0, failed = 0;  ///< of those written
  bool interrupted = false;
  std::size_t pastSchedule = 0;  ///< rows of the design that run past their schedule's end
  std::size_t firstPastRow = 0;  ///< the first of them (its row number in the output)
  std::string firstPastNote;     ///< and its note
  std::string warning;           ///< about those rows; empty when there are none
};

/// Runs the scan. Rows already in the output (a scan of the same header started before) are
/// skipped; an output holding another scan's header is refused.
ScanSummary runScan(const ScanOptions& o);

/// Formats one output row (no line end) from the row's design cells and its result.
std::string formatRow(std::size_t rowNumber, const std::vector<std::string>& cells,
                      const driver::Result& r, const ScanPlan& plan);

/// Counts the complete rows of an existing output of this header (cutting away a row left
/// half written), checking they are the rows firstRow, firstRow + 1, ... in order. Returns 0
/// and writes the header when the file is absent or empty.
std::size_t resumeOutput(const std::filesystem::path& out, const std::string& header,
                         std::size_t firstRow, std::size_t designRows);

}  // namespace scan
