// A scan's design: a CSV file with a header naming what each column changes in the template
// job (P<k> parameter k, S<k> initial state k, tmax, a Settings.txt key, a light protocol that
// replaces LD.txt, light pulses), then one row per job. A scan reads it once, whole, and runs the
// rows it checked from that copy.
#pragma once

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/job.h"

namespace scan {

/// The Settings.txt keys a design column or an override may set, in the order job folders
/// write them.
inline constexpr const char* kSettingKeys[] = {"solver", "relt",    "abst",    "maxStep",
                                               "refine", "NMax",    "envFile", "breakpoints",
                                               "digits", "jacobian"};

/// What a design column changes.
struct DesignColumn {
  enum class Kind {
    Param,
    State,
    Tmax,
    Setting,
    PulseStart,
    PulseHours,
    PulseLight,
    // The light protocol built for the row in place of the template's LD.txt.
    Protocol,  ///< its kind: ld, constant, skeleton, jetlag or shiftwork
    Period,    ///< T
    Photoperiod,
    Light,
    Dark,
    LightsOn,
    SkeletonHours,
    ShiftHours,
    ShiftDay,
    WorkDays,
    RestDays
  };
  Kind kind = Kind::Param;
  int index = 0;     ///< parameter or state number, or the pulse's number, from 1
  std::string name;  ///< as in the header
};

/// One row of the design: its cells as written, its number (from 1, data rows only) and line.
struct DesignRow {
  std::vector<std::string> cells;
  std::string line;  ///< the line as read, without its line end
  std::size_t row = 0;
  std::size_t lineNumber = 0;
};

/// Reads a design whole, in one pass, into memory: a regular file, a FIFO, a pipe or a terminal
/// (/dev/stdin, <(...)) alike, waiting for a writer without blocking the cancel flag (looked at
/// every 0.2 s). Throws, naming the file, for a folder, a read error, an interruption or a
/// design larger than the inputs' limit of the memory budget.
std::shared_ptr<const std::string> readDesignText(const std::filesystem::path& file,
                                                  const std::atomic<bool>* cancel = nullptr);

/// Reads a design line by line, from its file or from its text read before (so that a design
/// is read once, and the rows checked are the rows run). Blank lines are skipped; a carriage
/// return before the line end is dropped.
class DesignReader {
 public:
  explicit DesignReader(const std::filesystem::path& file);
  /// Reads the text (named as file in messages).
  DesignReader(const std::filesystem::path& file, std::shared_ptr<const std::string> text);
  ~DesignReader();
  DesignReader(const DesignReader&) = delete;
  DesignReader& operator=(const DesignReader&) = delete;

  const std::vector<DesignColumn>& columns() const { return m_columns; }
  const std::string& headerLine() const { return m_header; }
  /// Reads the next row into r; false at the end of the file. Throws for a line that is no
  /// CSV or holds another number of fields than the header.
  bool next(DesignRow& r);
  /// The rows read so far.
  std::size_t rowCount() const { return m_row; }

 private:
  void readHeader();
  bool readLine(std::string& line);

  std::filesystem::path m_file;
  std::FILE* m_f = nullptr;
  std::shared_ptr<const std::string> m_text;  ///< read from here when set
  std::size_t m_pos = 0;
  std::string m_header;
  std::vector<DesignColumn> m_columns;
  std::size_t m_line = 0;
  std::size_t m_row = 0;
};

/// Checks the columns against the template job (every index inside its vectors, each pulse's
/// columns all three or none, a light-dark schedule for a pulse (the template's, or a protocol
/// the design builds), a duration from tmax or from outside), naming the file and column of the
/// first fault.
void checkColumns(const std::vector<DesignColumn>& columns, const driver::Job& base, bool tmaxGiven,
                  const std::filesystem::path& file);

/// Returns the template job with the row's changes. An empty cell, or one of blanks only, keeps
/// the template's value. A row that names a protocol (its kind, or any of its options: the
/// kind is then jetlag for shift_h or shift_day, shiftwork for work_days or rest_days, skeleton
/// for skeleton_hours, ld otherwise) gets that protocol's schedule from 0 to its duration in
/// place of LD.txt, with the row's pulses laid over it; without a protocol, the pulses are cut
/// into the template's LD.txt.
/// Throws, naming the file, the row, its line and the column, for a value that is no number,
/// an unknown solver or protocol, an option the row's protocol does not take, or a schedule or
/// pulse that cannot be set.
driver::Job applyRow(const driver::Job& base, const std::vector<DesignColumn>& columns,
                     const DesignRow& row, const std::filesystem::path& file);

/// Returns the light-dark table with the light (its first value column) set to `light` from
/// `start` for `hours` hours, the other values and the schedule outside the interval kept.
/// The table's times must not decrease.
context::Table pulsedSchedule(const context::Table& ld, double start, double hours, double light);

/// A note when the job runs past the last row of its light-dark schedule, whose light then
/// stays as it is for the rest of the run; nothing otherwise.
std::optional<std::string> scheduleNote(const driver::Job& job);

/// The warning of a scan of `rows` rows, `past` of which run past their schedule's last row,
/// the first of them row `firstRow` with the note `note`; empty when none does.
std::string pastScheduleWarning(std::size_t past, std::size_t rows, std::size_t firstRow,
                                const std::string& note);

}  // namespace scan
