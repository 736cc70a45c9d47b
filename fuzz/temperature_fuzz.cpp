// Fuzz target: the Temp.txt parser; a table it gives has two columns.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "inputs/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const context::Table t = inputs::parseTemperature(text);
    if (t.rows() > 0 && t.cols() != 2) std::abort();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
