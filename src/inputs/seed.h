// The seed of a periodic-orbit search: the Time.txt and Data.txt of an earlier run, read with
// the number grammar of the other inputs (decimal numbers only: no "nan", "inf" or hex forms)
// and deleted once read.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "context/table.h"
#include "inputs/pattern_reader.h"

namespace inputs {

/// Returns the numbers of a Time.txt, in order, up to its end or its first word that is not a
/// number; a number with trailing characters ("1,5") is refused.
std::vector<double> parseSeedTimes(LineReader& in);
std::vector<double> parseSeedTimes(std::string_view text);

/// Returns the numbers of a Data.txt in rows of n, whatever the line breaks. Throws when n is
/// 0, when the text holds a word that is not a number (naming its line), or when its last group
/// holds fewer than n numbers.
context::Table parseSeedData(LineReader& in, std::size_t n);
context::Table parseSeedData(std::string_view text, std::size_t n);

/// The seed as read: its times and its rows of n states (their counts may differ).
struct Seed {
  std::vector<double> times;
  context::Table rows;
};

/// Reads and deletes Time.txt, then reads and deletes Data.txt in rows of n. A missing seed
/// file is an error that says what the files are for; a file is deleted only once it is read
/// whole, so a malformed Data.txt stays (Time.txt is already gone then).
Seed seedStep(std::size_t n);

/// Merges consecutive rows of equal times into one, keeping the later row (a run that ends on
/// a light switch may report its end time twice). times and rows must have as many entries.
void mergeEqualTimes(std::vector<double>& times, context::Table& rows);

}  // namespace inputs
