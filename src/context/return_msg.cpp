// The failure report writer.
#include "context/return_msg.h"

#include "context/atomic_file.h"

namespace context {

void ReturnMsg(std::string_view s) { writeFileAtomically("ReturnMsg.txt", s); }

}  // namespace context
