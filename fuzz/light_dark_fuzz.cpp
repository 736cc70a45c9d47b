// Fuzz target: the LD.txt parser; a table it gives has rows of one width and a value count of
// that width less one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "inputs/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const inputs::LightDark ld = inputs::parseLightDark(text);
    if (ld.valueCount != static_cast<double>(ld.table.cols()) - 1) std::abort();
    if (ld.table.data().size() != ld.table.rows() * ld.table.cols()) std::abort();
    if (ld.table.rows() == 0 && ld.valueCount != -1) std::abort();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
