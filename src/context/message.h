// Pieces of failure messages: numbers in a short form, and values echoed from the inputs cut to
// a readable length, so that a message never grows with the data it quotes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace context {

/// Values echoed in a message keep at most this many characters.
constexpr std::size_t kShownChars = 60;

/// v in the shortest form that reads back as the same double: 0.5, 240, 1e+308,
/// 0.30000000000000004, nan, inf.
std::string num(double v);

/// s unchanged when it has at most kShownChars characters; otherwise its first kShownChars
/// characters, "..." and its full length, as in: abc... (100000000 characters).
std::string cut(std::string_view s);

/// s in double quotes as cut() shortens it, with control bytes, non-ASCII bytes, quotes and
/// backslashes written as \xNN, for text of a file that may hold anything.
std::string quoted(std::string_view s);

}  // namespace context
