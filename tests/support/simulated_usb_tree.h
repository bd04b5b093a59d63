// A simulated USB tree behind the walk's host/hub interface: controllers with
// root hub names, hubs with ports, and a record of every request the walk sent
// and every hub it opened, so that tests can check the walk's rules on any
// platform.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/usb_walk.h"

namespace talvox::test {

struct SimulatedPort {
  UsbPortInfo info;
  bool infoFails = false;               // the connection query fails
  std::optional<std::string> hubName;   // for a hub: the name it reports (nullopt: none)
  bool requestsFail = false;            // string requests to this device fail
  bool accessDenied = false;            // the host may not open this device
};

struct SentRequest {
  std::string hub;
  int port;
  uint8_t index;
  uint16_t language;
  uint16_t length;
  bool operator==(const SentRequest& o) const {
    return hub == o.hub && port == o.port && index == o.index && language == o.language &&
           length == o.length;
  }
};

class SimulatedUsbTree : public UsbHostBus {
 public:
  // Controller number -> root hub name; a missing number does not open.
  std::map<int, std::string> controllers;
  // Hub name -> its ports (index 0 is port 1); a hub whose name is missing
  // does not open. portCount overrides the number of ports reported.
  struct Hub {
    std::vector<SimulatedPort> ports;
    std::optional<int> portCount;
  };
  std::map<std::string, Hub> hubs;
  uint16_t language = 0x0804;

  std::vector<std::string> opened;      // every OpenHub attempt, in order
  std::vector<SentRequest> requests;    // every string request, in order
  int openHubs = 0;
  int maxOpenHubs = 0;

  // Convenience: a device or hub port.
  static SimulatedPort Device(uint16_t vid, uint16_t pid, uint16_t rel, uint8_t iProduct = 2) {
    SimulatedPort p;
    p.info = UsbPortInfo{true, false, vid, pid, rel, iProduct};
    return p;
  }
  static SimulatedPort HubPort(const std::string& name) {
    SimulatedPort p;
    p.info = UsbPortInfo{true, true, 0x05E3, 0x0608, 0x0100, 1};
    p.hubName = name;
    return p;
  }

  bool GetRootHubName(int number, std::string* name) override {
    auto it = controllers.find(number);
    if (it == controllers.end()) return false;
    *name = it->second;
    return true;
  }

  std::unique_ptr<UsbHub> OpenHub(const std::string& name) override {
    opened.push_back(name);
    auto it = hubs.find(name);
    if (it == hubs.end()) return nullptr;
    return std::make_unique<OpenSimHub>(*this, name, it->second);
  }

  uint16_t DefaultLanguageId() override { return language; }

  int CountRequests(uint8_t index) const {
    int n = 0;
    for (const auto& r : requests) n += r.index == index;
    return n;
  }

 private:
  class OpenSimHub : public UsbHub {
   public:
    OpenSimHub(SimulatedUsbTree& tree, std::string name, const Hub& hub)
        : tree_(tree), name_(std::move(name)), hub_(hub) {
      tree_.maxOpenHubs = std::max(tree_.maxOpenHubs, ++tree_.openHubs);
    }
    ~OpenSimHub() override { --tree_.openHubs; }
    int PortCount() override {
      return hub_.portCount ? *hub_.portCount : static_cast<int>(hub_.ports.size());
    }
    bool GetPortInfo(int port, UsbPortInfo* info) override {
      const SimulatedPort* p = Port(port);
      if (!p || p->infoFails) return false;
      *info = p->info;
      return true;
    }
    bool GetAttachedHubName(int port, std::string* name) override {
      const SimulatedPort* p = Port(port);
      if (!p || !p->hubName) return false;
      *name = *p->hubName;
      return true;
    }
    bool RequestStringDescriptor(int port, uint8_t index, uint16_t language,
                                 uint16_t length) override {
      tree_.requests.push_back({name_, port, index, language, length});
      const SimulatedPort* p = Port(port);
      return p && !p->requestsFail && !p->accessDenied;
    }
    bool MayOpenDevice(int port) override {
      const SimulatedPort* p = Port(port);
      return p && !p->accessDenied;
    }

   private:
    const SimulatedPort* Port(int port) const {
      if (port < 1 || port > static_cast<int>(hub_.ports.size())) return nullptr;
      return &hub_.ports[static_cast<size_t>(port - 1)];
    }
    SimulatedUsbTree& tree_;
    std::string name_;
    const Hub& hub_;
  };
};

}  // namespace talvox::test
