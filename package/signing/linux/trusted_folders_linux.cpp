// Where a Linux host keeps the public keys it trusts: the machine's folder
// for every user, then the user's own.
#include <cstdlib>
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

}  // namespace talvox::signing
