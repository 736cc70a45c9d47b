// The small pieces of CSV the scans read and write: fields split with RFC 4180 quoting, fields
// quoted when they need it, and numbers in the shortest form that reads back to the same double.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace scan {

/// Splits one line (without its line end) into fields. A field may be quoted ("a, b" and ""
/// for a quote inside). Throws std::runtime_error for a quote left open or text after a
/// closing quote.
std::vector<std::string> splitCsvLine(std::string_view line);

/// Appends a field, quoted when it holds a comma, a quote, a line end or leading or trailing
/// blanks.
void appendCsvField(std::string& out, std::string_view field);

/// Appends v in the shortest decimal form that reads back to the same double ("%.17g" digits
/// at most); NaN as "NaN", infinities as "Inf" and "-Inf".
void appendNumber(std::string& out, double v);

}  // namespace scan
