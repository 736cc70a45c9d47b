// Fuzz target: the .ops parser; every code it gives is a whole number.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "inputs/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    for (double code : inputs::parseOps(text, "fuzz.ops")) {
      if (!(code == std::trunc(code))) std::abort();
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
