// Fuzz target: the .stpt parser and the time spans cut from it; every record names a state
// inside the vector, and each span starts where the one before it ended.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "inputs/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::size_t kStates = 23;
  try {
    const auto records = inputs::parseStatePerturbations(text, "fuzz.stpt", kStates);
    for (const auto& r : records) {
      if (r.state < 1 || r.state > static_cast<int>(kStates)) std::abort();
    }
    const inputs::Timespans spans = inputs::cutTimespans(records, 48);
    if (spans.empty()) std::abort();
    for (std::size_t i = 1; i < spans.size(); ++i) {
      if (spans[i][0] != spans[i - 1][1]) std::abort();
    }
    for (const auto& s : spans) {
      if (s[0] == s[1]) std::abort();  // no span of zero length
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
