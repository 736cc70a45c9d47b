// Fuzz target: the seed reader of the periodic-orbit search (Time.txt and Data.txt), which fails
// only with a message, and the merging of rows of equal times, which leaves no two neighbouring
// rows with one time. The first byte chooses the number of states per row (1 to 4).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "inputs/seed.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t n = 1 + data[0] % 4;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<double> times;
  try {
    times = inputs::parseSeedTimes(text);
    if (times.size() > size) std::abort();
  } catch (const std::runtime_error&) {
  }
  try {
    context::Table rows = inputs::parseSeedData(text, n);
    if (rows.cols() != n || rows.rows() * n > size) std::abort();
    times.resize(rows.rows(), 0.0);
    inputs::mergeEqualTimes(times, rows);
    if (rows.rows() != times.size()) std::abort();
    for (std::size_t k = 1; k < times.size(); ++k) {
      if (times[k] == times[k - 1]) std::abort();
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
