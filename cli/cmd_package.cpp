#include "cli/commands.h"
namespace talvox::cli {
void AddPackageCommands(CLI::App&, int*) {}
}  // namespace talvox::cli
