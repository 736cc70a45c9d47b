// Fuzz target: the Params.txt and States.txt parser, which fails only with a message, and the
// number grammar, whose values must equal strtod's for every text it accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "inputs/pattern_reader.h"
#include "inputs/readers.h"
#include "inputs/steps.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto numbers = inputs::parseNumbers(text);
    if (numbers.size() > size) std::abort();
  } catch (const std::runtime_error&) {
  }
  const std::size_t n = inputs::numberLength(text);
  if (n > 0) {
    const std::string prefix(text.substr(0, n));
    const double expected = std::strtod(prefix.c_str(), nullptr);
    const double got = inputs::numberValue(prefix);
    if (std::memcmp(&expected, &got, sizeof got) != 0) std::abort();
    if (inputs::textToNumber(prefix) != got) std::abort();
  }
  (void)inputs::textToNumber(text);
  return 0;
}
