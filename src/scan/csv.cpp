// CSV fields and numbers.
#include "scan/csv.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace scan {

// Each pass of the outer loop reads one field and stops on a comma or the end. An empty line
// therefore gives one empty field, and "a," gives two, the last one empty.
std::vector<std::string> splitCsvLine(std::string_view line) {
  std::vector<std::string> fields;
  std::string field;
  std::size_t k = 0;
  for (;;) {
    field.clear();
    if (k < line.size() && line[k] == '"') {
      ++k;
      for (;;) {
        if (k >= line.size()) throw std::runtime_error("a quoted field is not closed");
        if (line[k] == '"') {
          // A doubled quote stands for one quote and the field goes on; a single one closes it.
          if (k + 1 < line.size() && line[k + 1] == '"') {
            field.push_back('"');
            k += 2;
            continue;
          }
          ++k;
          break;
        }
        field.push_back(line[k++]);
      }
      if (k < line.size() && line[k] != ',') {
        throw std::runtime_error("text follows the closing quote of a field");
      }
    } else {
      while (k < line.size() && line[k] != ',') {
        if (line[k] == '"') throw std::runtime_error("a quote inside an unquoted field");
        field.push_back(line[k++]);
      }
    }
    fields.push_back(field);
    if (k >= line.size()) break;
    ++k;  // the comma
  }
  return fields;
}

void appendCsvField(std::string& out, std::string_view field) {
  // Commas and quotes must be quoted for splitCsvLine to read the field back whole. Blanks at
  // either edge are quoted too, though splitCsvLine keeps them either way.
  const bool quote = field.find_first_of(",\"\r\n") != std::string_view::npos ||
                     (!field.empty() && (field.front() == ' ' || field.back() == ' ' ||
                                         field.front() == '\t' || field.back() == '\t'));
  if (!quote) {
    out += field;
    return;
  }
  out.push_back('"');
  for (char ch : field) {
    if (ch == '"') out.push_back('"');
    out.push_back(ch);
  }
  out.push_back('"');
}

void appendNumber(std::string& out, double v) {
  // NaN and the infinities are handled before to_chars, which would spell them differently; the
  // sign of a NaN is dropped.
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v < 0 ? "-Inf" : "Inf";
  } else {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  }
}

}  // namespace scan
