// Small helpers shared by the Linux backend's files.
#pragma once

#include <cstdint>
#include <string>

#include "base/fd_posix.h"

namespace talvox::linux_backend {

// Whole small file (sysfs attribute); false when it cannot be read.
bool ReadSmallFile(const std::string& path, std::string* text, size_t limit = 65536);
// A sysfs text attribute without the one newline the kernel appends to it.
bool ReadAttribute(const std::string& path, std::string* text);
// A sysfs attribute holding a hexadecimal number ("1fc9\n").
bool ReadHexAttribute(const std::string& path, uint16_t* value);

int64_t MonotonicMs();

// The user's fix for a device that cannot be opened for lack of permission:
// names the rules file and the command that installs it.
std::string AccessHintText();

}  // namespace talvox::linux_backend
