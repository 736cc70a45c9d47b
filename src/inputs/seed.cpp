// The seed reader of the periodic-orbit search, on the shared tokenizer.
#include "inputs/seed.h"

#include <filesystem>
#include <stdexcept>
#include <string>

#include "inputs/steps.h"

namespace inputs {

namespace {

// Returns the first word of the line that does not start with a number (there is one when
// readLeadingNumbers stopped early).
std::string_view firstWord(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i])) ++i;
    std::size_t e = i;
    while (e < line.size() && !isBlank(line[e])) ++e;
    const std::string_view word = line.substr(i, e - i);
    if (!word.empty() && numberLength(word) == 0) return word;
    i = e;
  }
  return {};
}

void requireSeedFile(const std::string& name) {
  std::error_code ec;
  if (!std::filesystem::exists(name, ec)) {
    throw std::runtime_error("The seed file " + name +
                             " was not found: a periodic-orbit search (solver=bvp4c) reads the "
                             "Time.txt and Data.txt of an earlier run.");
  }
}

}  // namespace

std::vector<double> parseSeedTimes(LineReader& in) { return readNumbersUntilText(in); }

std::vector<double> parseSeedTimes(std::string_view text) {
  LineReader in(text, "Time.txt");
  return parseSeedTimes(in);
}

// Groups of n numbers, whatever the line breaks. With n = 0 or text in the way no group could
// ever be completed, so both end with a message instead of reading on.
context::Table parseSeedData(LineReader& in, std::size_t n) {
  if (n == 0) {
    throw std::runtime_error(
        "Data.txt cannot be read as a seed: no outputs are requested (the .ops file lists no "
        "output code), so its numbers cannot be grouped into states.");
  }
  std::vector<double> values;
  while (in.next()) {
    if (readLeadingNumbers(in.line(), values, in.file(), in.number())) {
      throw std::runtime_error(in.file() + " holds text that is not a number at line " +
                               std::to_string(in.number()) + ": " + showText(firstWord(in.line())) +
                               "; a seed holds only numbers.");
    }
  }
  const std::size_t rows = values.size() / n, rest = values.size() % n;
  if (rest != 0) {
    throw std::runtime_error(in.file() + " ends with a group of " + std::to_string(rest) +
                             " numbers where " + std::to_string(n) + " are needed (seed row " +
                             std::to_string(rows + 1) +
                             "): each row must hold one number per requested output.");
  }
  context::Table y(rows, n);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < n; ++c) y.at(r, c) = values[r * n + c];
  }
  return y;
}

context::Table parseSeedData(std::string_view text, std::size_t n) {
  LineReader in(text, "Data.txt");
  return parseSeedData(in, n);
}

Seed seedStep(std::size_t n) {
  Seed s;
  requireSeedFile("Time.txt");
  readInput("Time.txt", [&s](LineReader& in) { s.times = parseSeedTimes(in); });
  deleteInput("Time.txt");
  requireSeedFile("Data.txt");
  readInput("Data.txt", [&s, n](LineReader& in) { s.rows = parseSeedData(in, n); });
  deleteInput("Data.txt");
  return s;
}

void mergeEqualTimes(std::vector<double>& times, context::Table& rows) {
  if (times.size() != rows.rows() || times.empty()) return;
  std::size_t kept = 0;  // rows [0, kept) are final
  for (std::size_t k = 0; k < times.size(); ++k) {
    // A row whose time equals the last kept one replaces it.
    const std::size_t to = kept > 0 && times[k] == times[kept - 1] ? kept - 1 : kept++;
    if (to != k) {
      times[to] = times[k];
      rows.setRow(to, rows.row(k));
    }
  }
  times.resize(kept);
  rows.cutTo(kept);
}

}  // namespace inputs
