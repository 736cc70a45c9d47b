// printf-style text for the analysis messages, which quote up to three numbers each.
#pragma once

#include <cstdio>
#include <string>

namespace analysis {

/// fmt filled with a, b and c (those the format names) by snprintf.
inline std::string format(const char* fmt, double a, double b = 0, double c = 0) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, a, b, c);
  return buf;
}

}  // namespace analysis
