// talvox: firmware packages, card discovery and updates from the command line.
#include <cstdio>

#include "cli/commands.h"

int main(int argc, char** argv) {
  CLI::App app{
      "talvox — TALVOX 声卡固件升级工具 (firmware update tool for TALVOX USB sound cards)\n"
      "Packages (.ekf), the virtual card, card discovery and updates."};
  app.require_subcommand(1);
  app.set_version_flag("--version", "talvox 1.0.0");
  int exitCode = 0;
  talvox::cli::AddPackageCommands(app, &exitCode);
  talvox::cli::AddDeviceCommands(app, &exitCode);
  talvox::cli::AddCardCommands(app, &exitCode);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    // Help and version are successes; every other parse error is a usage error.
    return code == 0 ? 0 : 2;
  }
  return exitCode;
}
