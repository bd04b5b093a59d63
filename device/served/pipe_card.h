// Virtual cards in other processes on Windows, reached over message-mode named
// pipes: `talvox card serve --pipe \\.\pipe\NAME` plays one card
// (card/card_servers.h), and the served-card layer (served_card_layer.h) over
// the pipe transport lets the probe, "检测" and the engine reach it. The
// protocol is the socket cards' (docs/virtual-card.md): the identity message
// first, then one HID report per message (JSON control requests for a running
// card); the card ends the connection when it leaves the bus and, while off
// the bus, accepts a connection and ends it at once.
//
// The client drives a pipe with the same overlapped channel code as a real HID
// interface; only the identity comes from the pipe's first message instead of
// hid.dll. On hosts without named pipes the functions report "not supported".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/clock.h"
#include "device/hid_device.h"

namespace talvox {

// Where pipe names live; a pipe card's path must begin with it.
constexpr const char* kPipePathPrefix = "\\\\.\\pipe\\";

// True when this build can reach pipe cards (Windows).
bool PipeCardsSupported();
// True when `path` names a pipe (begins with kPipePathPrefix, in any case).
bool IsPipePath(const std::string& path);

// The device path of the card on `pipePath`: "virtual:" and the path.
std::string PipeCardDevicePath(const std::string& pipePath);

// A layer over the cards on these pipes. Null when pipes are not supported.
std::unique_ptr<DeviceLayer> CreatePipeCardLayer(const std::vector<std::string>& pipePaths);

}  // namespace talvox
