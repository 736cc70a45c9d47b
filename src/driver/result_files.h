// The result files of a run: Time.txt, Data.txt, LD.txt, Temp.txt, Vern.txt and ParamVals.txt,
// numbers in "%f" form (fixed point, six digits after the point).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "context/table.h"

namespace driver {

/// Appends v in "%f" form; NaN as "NaN" and infinities as "Inf" or "-Inf", which the number
/// readers read back.
void appendFixed(std::string& out, double v);

/// Writes a table one row per line, each value followed by `sep`: "%f\n" for a column (sep
/// "\n" and no line end of its own), "%f\t" then "\n" for a matrix.
void writeColumn(const std::string& name, const context::Table& column);
void writeMatrix(const std::string& name, const context::Table& table,
                 const std::vector<double>* firstLine = nullptr);

/// Writes the text lines unchanged, one after the other.
void writeLines(const std::string& name, const std::vector<std::string>& lines);

}  // namespace driver
