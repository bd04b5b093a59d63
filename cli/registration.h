// The command line's tree of subcommands and options (registration.cpp).
#pragma once

namespace CLI {
class App;
}

namespace talvox::cli {

// Adds every subcommand of `talvox` to `app`. The callback of the command
// that runs stores its exit code (cli/exit_code.h) in *exitCode.
void RegisterCommands(CLI::App& app, int* exitCode);

}  // namespace talvox::cli
