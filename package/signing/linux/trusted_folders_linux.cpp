// Where a Linux host keeps the public keys it trusts: the machine's folder
// for every user, then the user's own; and who may have put them there.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "package/signing/crypto.h"

namespace talvox::signing {

std::vector<std::string> PlatformTrustedKeyFolders() {
  std::vector<std::string> folders{"/etc/talvox/trusted-keys"};
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // The base directory specification: a relative XDG_CONFIG_HOME is invalid.
  if (config != nullptr && config[0] == '/') {
    folders.push_back(std::string(config) + "/talvox/trusted-keys");
  } else if (home != nullptr && home[0] == '/') {
    folders.push_back(std::string(home) + "/.config/talvox/trusted-keys");
  }
  return folders;
}

std::string PlatformTrustProblem(const std::string& path, bool folder) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return std::string("无法检查所有者和权限 (") + std::strerror(errno) + ")";
  }
  // Whoever can write the folder or the file can add a key of their own and
  // sign their own firmware with it: only root and the user running the tool
  // may own it, and nobody else may write it.
  const uid_t owner = info.st_uid;
  if (owner != 0 && owner != ::geteuid()) {
    return "属于其他用户 (uid " + std::to_string(owner) + "), 应属于 root 或当前用户";
  }
  if (info.st_mode & (S_IWGRP | S_IWOTH)) {
    return std::string(folder ? "目录" : "文件") + "可被组或其他用户写入 (权限 " +
           [&] {
             char text[8];
             std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(info.st_mode & 07777));
             return std::string(text);
           }() +
           "), 请用 chmod go-w 去掉";
  }
  return "";
}

}  // namespace talvox::signing
