#include "device/linux/linux_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

// Where `cmake --install` puts the rules file; set by the build.
#ifndef TALVOX_UDEV_RULES_PATH
#define TALVOX_UDEV_RULES_PATH "/etc/udev/rules.d/70-talvox.rules"
#endif

namespace talvox::linux_backend {

bool ReadSmallFile(const std::string& path, std::string* text, size_t limit) {
  text->clear();
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    text->append(buffer, static_cast<size_t>(got));
    if (text->size() > limit) return false;
  }
}

bool ReadAttribute(const std::string& path, std::string* text) {
  if (!ReadSmallFile(path, text)) return false;
  // The kernel prints text attributes as "%s\n": exactly one newline to take
  // off, and nothing else, so blanks at the end of a string stay.
  if (!text->empty() && text->back() == '\n') text->pop_back();
  return true;
}

bool ReadHexAttribute(const std::string& path, uint16_t* value) {
  std::string text;
  if (!ReadAttribute(path, &text) || text.empty() || text.size() > 4) return false;
  char* end = nullptr;
  unsigned long number = std::strtoul(text.c_str(), &end, 16);
  if (*end != '\0') return false;
  *value = static_cast<uint16_t>(number);
  return true;
}

int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string AccessHintText() {
  return std::string("没有权限访问声卡。请安装 udev 规则文件 ") + TALVOX_UDEV_RULES_PATH +
         " (在源码目录中执行: sudo cmake --install build --component udev), "
         "然后执行 sudo udevadm control --reload-rules && sudo udevadm trigger, "
         "再重新插拔声卡";
}

}  // namespace talvox::linux_backend
