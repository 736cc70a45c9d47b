// Fuzz target: the Settings.txt parser on arbitrary text; it must return or fail with a
// message, never crash, and every setting it gives must come from a line of the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "inputs/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const inputs::Settings s = inputs::parseSettings(text);
    if (s.run.ODESolver && s.run.ODESolver->size() > size) std::abort();
    if (s.envFile && s.envFile->size() > size) std::abort();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
