// The `talvox` command line: each group of subcommands registers itself on the
// application. A command's callback stores its exit code in *exitCode:
// 0 success, 1 refused or failed, 2 usage or I/O error.
#pragma once

#include "talvox_version.h"

#include <CLI/CLI.hpp>

#include "card/virtual_card.h"

namespace talvox::cli {

// The tool's version, as --version and the result log's records name it.
constexpr const char* kToolVersion = TALVOX_VERSION;

void AddPackageCommands(CLI::App& app, int* exitCode);  // package ..., czip ...
void AddCardCommands(CLI::App& app, int* exitCode);     // card serve
void AddDeviceCommands(CLI::App& app, int* exitCode);   // list, update
void AddServiceCommands(CLI::App& app, int* exitCode);  // backup, verify, restore

// The emulator that runs a virtual card's downloaded flashloader, or null when
// this build has none. `romState` names what the boot ROM left behind
// (kRomStates).
CardCpuFactory FlashloaderEmulatorIfBuilt(const std::string& romState = "serial-download");
inline const std::vector<std::string> kRomStates = {"serial-download", "after-flash-boot",
                                                    "watchdog-running", "watchdogs-locked",
                                                    "after-firmware-switch"};
constexpr const char* kNoEmulatorText =
    "此版本不含 Flashloader 仿真器 (构建时需要 libunicorn-dev)";

}  // namespace talvox::cli
