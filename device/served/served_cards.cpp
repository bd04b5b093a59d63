// Which served cards to look at; and, on hosts without Unix-domain sockets or
// without named pipes, the stand-ins that say so.
#include <algorithm>
#include <cstdlib>

#include "device/served/card_wire.h"
#include "device/served/pipe_card.h"
#include "device/served/socket_card.h"

namespace talvox {

std::vector<std::string> VirtualCardPaths(const std::vector<std::string>& given,
                                          const char* environmentValue, char separator) {
  std::vector<std::string> paths;
  auto add = [&](const std::string& path) {
    if (!path.empty() && std::find(paths.begin(), paths.end(), path) == paths.end()) {
      paths.push_back(path);
    }
  };
  for (const auto& path : given) add(path);
  if (environmentValue) {
    std::string list = environmentValue;
    size_t start = 0;
    while (start <= list.size()) {
      size_t colon = list.find(separator, start);
      if (colon == std::string::npos) colon = list.size();
      add(list.substr(start, colon - start));
      start = colon + 1;
    }
  }
  return paths;
}

std::string SocketCardDevicePath(const std::string& socketPath) {
  return kVirtualPathPrefix + socketPath;
}

std::string PipeCardDevicePath(const std::string& pipePath) {
  return kVirtualPathPrefix + pipePath;
}

std::unique_ptr<DeviceLayer> CreateServedCardLayerFromEnvironment(
    const std::vector<std::string>& givenPaths, Clock& clock) {
  std::vector<std::string> paths =
      VirtualCardPaths(givenPaths, std::getenv(kVirtualCardsEnvironment));
  if (paths.empty()) return nullptr;
#if defined(_WIN32)
  (void)clock;
  return CreatePipeCardLayer(paths);
#else
  return CreateSocketCardLayer(paths, clock);
#endif
}

#if defined(_WIN32)
bool SocketCardsSupported() { return false; }

std::unique_ptr<DeviceLayer> CreateSocketCardLayer(const std::vector<std::string>&, Clock&) {
  return nullptr;
}

#else
bool PipeCardsSupported() { return false; }

std::unique_ptr<DeviceLayer> CreatePipeCardLayer(const std::vector<std::string>&) {
  return nullptr;
}

#endif

}  // namespace talvox
