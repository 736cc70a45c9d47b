// The failure report writer.
#include "context/return_msg.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace context {

void ReturnMsg(std::string_view s) {
  std::FILE* f = std::fopen("ReturnMsg.txt", "w");
  if (!f) {
    throw std::runtime_error(std::string("Cannot open ReturnMsg.txt for writing: ") +
                             std::strerror(errno));
  }
  bool ok = std::fwrite(s.data(), 1, s.size(), f) == s.size();
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) throw std::runtime_error("Cannot write ReturnMsg.txt.");
}

}  // namespace context
