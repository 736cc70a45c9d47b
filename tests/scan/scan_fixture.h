// Shared pieces of the scan tests: a template job folder made from tests/data/clock recording
// the 23 states, reading a CSV file into rows of fields, and running the vantik program.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "scan/slurm.h"
#include "support/test_support.h"

namespace scan_fixture {

/// Writes a template job into dir: the clock job of tests/data, whose output codes (1 to 19,
/// 52, 56, 60, 64) are the 23 states, so that Data.txt's last row is the final state.
void writeTemplate(const std::filesystem::path& dir);

/// The fields of every line of a CSV file (the header first).
std::vector<std::vector<std::string>> readCsv(const std::filesystem::path& file);

/// The index of a column of a CSV header; fails the test when absent.
std::size_t column(const std::vector<std::string>& header, const std::string& name);

/// Runs the built vantik program with the arguments, no shell in between.
scan::ProcessOutput runVantik(const std::vector<std::string>& args);

/// A file's bytes.
std::string readFile(const std::filesystem::path& file);

}  // namespace scan_fixture
