#include "cli/commands.h"
namespace talvox::cli {
void AddCardCommands(CLI::App&, int*) {}
}  // namespace talvox::cli
