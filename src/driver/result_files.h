// The result files of a run: Time.txt, Data.txt, LD.txt, Temp.txt, Vern.txt and ParamVals.txt,
// numbers in "%f" form (fixed point, six digits after the point) or, on request, with a given
// count of significant digits. Every file appears whole or not at all: the files of a run are
// all written to temporary files first and renamed into place only when every one of them is
// complete.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "context/table.h"

namespace driver {

/// Appends v in "%f" form; NaN as "NaN" and infinities as "Inf" or "-Inf", which the number
/// readers read back.
void appendFixed(std::string& out, double v);

/// How the numbers of the result files are spelled.
struct NumberFormat {
  /// 0: "%f". 1 to 17: that many significant digits ("%.Ng" without trailing zeros); at 17 the
  /// shortest text that reads back as the same double.
  int digits = 0;
};

/// Appends v in the given form; non-finite values as appendFixed spells them.
void appendNumber(std::string& out, double v, NumberFormat format);

/// Writes a table one row per line, each value followed by `sep`: "%f\n" for a column (sep
/// "\n" and no line end of its own), "%f\t" then "\n" for a matrix.
void writeColumn(const std::string& name, const context::Table& column, NumberFormat format = {});
void writeMatrix(const std::string& name, const context::Table& table,
                 const std::vector<double>* firstLine = nullptr, NumberFormat format = {});

/// Writes the text lines unchanged, one after the other.
void writeLines(const std::string& name, const std::vector<std::string>& lines);

/// The result files of one run, written together: each call writes one file to a temporary
/// file and starts its write-out; publish() flushes them all to the disk, then renames them
/// into place, in the order written. A failure before publish() leaves every final name as it was
/// and removes the temporary files, which the destructor also does for files never published.
class ResultSet {
 public:
  ResultSet();
  ~ResultSet();
  ResultSet(const ResultSet&) = delete;
  ResultSet& operator=(const ResultSet&) = delete;

  void column(const std::string& name, const context::Table& column, NumberFormat format = {});
  void matrix(const std::string& name, const context::Table& table,
              const std::vector<double>* firstLine = nullptr, NumberFormat format = {});
  void lines(const std::string& name, const std::vector<std::string>& lines);
  void publish();
  /// Like publish(), but first removes the earlier files under the set's names and under
  /// `alsoRemoved`, so that no moment shows a file of this set beside one of an earlier run.
  /// Throws std::runtime_error, before any rename, when an earlier file cannot be removed.
  void publishReplacing(const std::vector<std::string>& alsoRemoved);

 private:
  /// Flushes every file of the set to the disk and closes it.
  void syncAll();

  struct Files;
  std::unique_ptr<Files> m_files;
};

}  // namespace driver
