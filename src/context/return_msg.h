// The failure report: ReturnMsg.txt in the working directory holds exactly the message.
#pragma once

#include <string_view>

namespace context {

/// Replaces ReturnMsg.txt with the text s, byte for byte, no line end added; the file appears
/// whole or not at all. Throws std::runtime_error with the reason when the file cannot be
/// written, so a lost report never passes silently.
void ReturnMsg(std::string_view s);

}  // namespace context
