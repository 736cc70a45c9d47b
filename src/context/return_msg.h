// The failure report: ReturnMsg.txt in the working directory holds exactly the message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace context {

/// The report a run keeps in place while it works and publishes its results: if the run ends
/// in any way before every result file is in place, this is what the directory says.
inline constexpr std::string_view kRunNotFinished =
    "The run did not finish: it ended before all of its result files were in place (it was "
    "killed, or the machine stopped). The result files in this directory are incomplete or "
    "belong to an earlier job.";

/// Replaces ReturnMsg.txt with the text s, byte for byte, no line end added; the file appears
/// whole or not at all. Throws std::runtime_error with the reason when the file cannot be
/// written, so a lost report never passes silently.
void ReturnMsg(std::string_view s);

/// The text this process last wrote to ReturnMsg.txt, or nothing when it wrote none.
std::optional<std::string> lastReturnMsg();

/// Removes ReturnMsg.txt (a missing one is fine). Throws std::runtime_error with the reason
/// when it cannot.
void removeReturnMsg();

}  // namespace context
