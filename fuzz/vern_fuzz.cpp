// Fuzz target: the Vern.txt parser; its lines put back together are the text itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "inputs/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string joined;
  for (const auto& line : inputs::parseVern(text)) joined += line;
  if (joined != text) std::abort();
  return 0;
}
