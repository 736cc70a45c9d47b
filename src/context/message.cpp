// Number formatting and cutting of echoed values for messages.
#include "context/message.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace context {

// Turns numbers and echoed input into bounded text for messages; cut() and quoted() share the
// kShownChars limit and lengthNote(), which reports the full size.
std::string num(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

namespace {

std::string lengthNote(std::size_t n) { return "... (" + std::to_string(n) + " characters)"; }

}  // namespace

std::string cut(std::string_view s) {
  if (s.size() <= kShownChars) return std::string(s);
  return std::string(s.substr(0, kShownChars)) + lengthNote(s.size());
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  // The limit counts input bytes before escaping, so 60 control bytes still give 240 characters
  // between the quotes.
  for (std::size_t i = 0; i < s.size() && i < kShownChars; ++i) {
    // Unsigned, so that byte 0xE9 prints as \xE9 and is not sign-extended to \xFFFFFFE9.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += "\"";
  if (s.size() > kShownChars) out += lengthNote(s.size());
  return out;
}

}  // namespace context
