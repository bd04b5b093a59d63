// Log lines with one number in them, for the update and the service jobs.
#pragma once

#include <cstdio>
#include <string>

namespace talvox {

// `format` holds one %d, %u or %X conversion; the lines are short.
inline std::string FormatLogLine(const char* format, unsigned value) {
  char text[128];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace talvox
