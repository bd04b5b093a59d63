#include "cli/commands.h"
namespace talvox::cli {
void AddDeviceCommands(CLI::App&, int*) {}
}  // namespace talvox::cli
