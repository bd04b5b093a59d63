// talvox: firmware packages, card discovery and updates from the command line.
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/console.h"

#if defined(_WIN32)
#include <windows.h>

#include <string>
#include <vector>

#include "device/win32/wide.h"
#endif

namespace {

int Run(int argc, char** argv) {
  CLI::App app{
      "talvox — TALVOX 声卡固件升级工具\n"
      "固件包 (.ekf) 的检查与打包、虚拟声卡、设备列表和固件升级。\n"
      "每个子命令的说明: talvox 子命令 --help"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "talvox 1.0.0");
  int exitCode = 0;
  talvox::cli::AddPackageCommands(app, &exitCode);
  talvox::cli::AddDeviceCommands(app, &exitCode);
  talvox::cli::AddCardCommands(app, &exitCode);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    // Scripts that asked for JSON get their one object even for a usage error.
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], "--json") == 0) {
        std::cout << nlohmann::json{{"error", e.what()}, {"exit_code", 2}}.dump() << "\n";
        return 2;
      }
    }
    app.exit(e);
    return 2;
  }
  return exitCode;
}

}  // namespace

#if defined(_WIN32)
// Arguments come in as UTF-16 (paths with Chinese names included) and go on as
// UTF-8 like everything inside the tool.
int wmain(int argc, wchar_t** wargv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(talvox::win32::Narrow(wargv[i]));
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  talvox::cli::SetUpConsoleOutput();
  return Run(argc, argv.data());
}
#else
int main(int argc, char** argv) { return Run(argc, argv); }
#endif
