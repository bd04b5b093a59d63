// The `talvox` command line: each group of subcommands registers itself on the
// application. A command's callback stores its exit code in *exitCode:
// 0 success, 1 refused or failed, 2 usage or I/O error.
#pragma once

#include <CLI/CLI.hpp>

namespace talvox::cli {

void AddPackageCommands(CLI::App& app, int* exitCode);  // package ..., czip ...
void AddCardCommands(CLI::App& app, int* exitCode);     // card serve
void AddDeviceCommands(CLI::App& app, int* exitCode);   // list, update
void AddServiceCommands(CLI::App& app, int* exitCode);  // backup, verify, restore

}  // namespace talvox::cli
