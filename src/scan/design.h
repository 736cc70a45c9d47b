// A scan's design: a CSV file with a header naming what each column changes in the template
// job (P<k> parameter k, S<k> initial state k, tmax, a Settings.txt key, a light pulse), then
// one row per job. Read as a stream, so a design of any length takes bounded memory.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/job.h"

namespace scan {

/// What a design column changes.
struct DesignColumn {
  enum class Kind { Param, State, Tmax, Setting, PulseStart, PulseHours, PulseLight };
  Kind kind = Kind::Param;
  int index = 0;     ///< parameter or state number, from 1
  std::string name;  ///< as in the header
};

/// One row of the design: its cells as written, its number (from 1, data rows only) and line.
struct DesignRow {
  std::vector<std::string> cells;
  std::string line;  ///< the line as read, without its line end
  std::size_t row = 0;
  std::size_t lineNumber = 0;
};

/// Reads a design file line by line. Blank lines are skipped; a carriage return before the
/// line end is dropped.
class DesignReader {
 public:
  explicit DesignReader(const std::filesystem::path& file);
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
  bool readLine(std::string& line);

  std::filesystem::path m_file;
  std::FILE* m_f = nullptr;
  std::string m_header;
  std::vector<DesignColumn> m_columns;
  std::size_t m_line = 0;
  std::size_t m_row = 0;
};

/// Checks the columns against the template job (every index inside its vectors, the pulse
/// columns all three or none, a light-dark schedule for a pulse, a duration from tmax or
/// from outside), naming the file and column of the first fault.
void checkColumns(const std::vector<DesignColumn>& columns, const driver::Job& base, bool tmaxGiven,
                  const std::filesystem::path& file);

/// Returns the template job with the row's changes. An empty cell keeps the template's value.
/// Throws, naming the file, the row, its line and the column, for a value that is no number,
/// an unknown solver or a pulse that cannot be set.
driver::Job applyRow(const driver::Job& base, const std::vector<DesignColumn>& columns,
                     const DesignRow& row, const std::filesystem::path& file);

/// Returns the light-dark table with the light (its first value column) set to `light` from
/// `start` for `hours` hours, the other values and the schedule outside the interval kept.
/// The table's times must not decrease.
context::Table pulsedSchedule(const context::Table& ld, double start, double hours, double light);

}  // namespace scan
