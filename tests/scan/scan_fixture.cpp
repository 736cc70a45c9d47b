// Shared pieces of the scan tests.
#include "scan/scan_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "scan/csv.h"

namespace scan_fixture {

namespace fs = std::filesystem;

// Copies just these five files, replacing any already there. The folder itself must exist, since
// copy_file creates none, and optional inputs such as clock.names are left for a test to add.
void writeTemplate(const fs::path& dir) {
  for (const char* f : {"Params.txt", "States.txt", "LD.txt", "Settings.txt", "clock.ops"}) {
    fs::copy_file(test_support::dataFile(std::string("clock/") + f), dir / f,
                  fs::copy_options::overwrite_existing);
  }
}

// Splits each physical line by itself, so a quoted field holding a line end would come apart into
// two rows.
std::vector<std::vector<std::string>> readCsv(const fs::path& file) {
  std::ifstream f(file, std::ios::binary);
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(f, line)) rows.push_back(scan::splitCsvLine(line));
  return rows;
}

std::size_t column(const std::vector<std::string>& header, const std::string& name) {
  for (std::size_t k = 0; k < header.size(); ++k) {
    if (header[k] == name) return k;
  }
  // ADD_FAILURE marks the test failed without stopping it, so the caller goes on with index 0.
  ADD_FAILURE() << "no column " << name;
  return 0;
}

scan::ProcessOutput runVantik(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {VANTIK_USER_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return scan::runProcess(argv);
}

std::string readFile(const fs::path& file) {
  std::ifstream f(file, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace scan_fixture
