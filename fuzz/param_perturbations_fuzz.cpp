// Fuzz target: the .pmpt parser; every record it gives names a parameter inside the vector,
// and the distinct numbers are ascending.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "inputs/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::size_t kParams = 103;
  try {
    const auto records = inputs::parseParamPerturbations(text, "fuzz.pmpt", kParams);
    for (const auto& r : records) {
      if (r.param < 1 || r.param > static_cast<int>(kParams)) std::abort();
    }
    const auto numbers = inputs::perturbedParams(records);
    for (std::size_t i = 1; i < numbers.size(); ++i) {
      if (!(numbers[i - 1] < numbers[i])) std::abort();
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
