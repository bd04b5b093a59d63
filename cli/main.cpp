// talvox: firmware packages, card discovery and updates from the command line.
#include <csignal>
#include <cstring>
#include <string>
#include <vector>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/completion.h"
#include "cli/console.h"
#include "cli/factory.h"
#include "cli/manual.h"
#include "cli/messages.h"
#include "engine/update_thread.h"
#include "talvox_version.h"

#if defined(_WIN32)
#include <windows.h>

#include <string>
#include <vector>

#include "base/wide_win32.h"
#endif

namespace {

// What `--version` says: the version, and which flashloader this build carries
// for the boot-ROM stage. The build names the image's origin
// (TALVOX_FLASHLOADER_ORIGIN, set where the image is chosen).
std::string VersionText() {
  std::string text = "talvox " TALVOX_VERSION "\n";
#ifdef TALVOX_FLASHLOADER_ORIGIN
  const std::string origin = TALVOX_FLASHLOADER_ORIGIN;
#else
  const std::string origin = talvox::EmbeddedFlashloaderContainer().empty() ? "none" : "";
#endif
  if (talvox::EmbeddedFlashloaderContainer().empty() || origin == "none") {
    return text + "Flashloader: 无 (只能升级已在 Flashloader 模式的声卡)";
  }
  if (origin == "ours") return text + "Flashloader: 本项目自己的 Flashloader 固件";
  if (origin == "test stand-in") {
    return text + "Flashloader: 测试用替身 (只供虚拟声卡测试, 不能在真实声卡上运行)";
  }
  if (origin == "file") {
#ifdef TALVOX_FLASHLOADER_FILE
    return text + "Flashloader: 构建时给出的文件 " + TALVOX_FLASHLOADER_FILE;
#else
    return text + "Flashloader: 构建时给出的文件";
#endif
  }
  return text + "Flashloader: 有 (来源未知)";
}

int Run(int argc, char** argv) {
  CLI::App app{
      "talvox — TALVOX 声卡固件升级工具\n"
      "固件包 (.ekf) 的检查与打包、虚拟声卡、设备列表和固件升级。\n"
      "每个子命令的说明: talvox 子命令 --help"};
  app.require_subcommand(1);
  app.set_version_flag("--version", VersionText());
  int exitCode = 0;
  talvox::cli::AddPackageCommands(app, &exitCode);
  talvox::cli::AddDeviceCommands(app, &exitCode);
  talvox::cli::AddServiceCommands(app, &exitCode);
  talvox::cli::AddCardCommands(app, &exitCode);
  talvox::cli::AddHistoryCommand(app, &exitCode);
  // The shell's completion asks the parser's own tree (see completion.h).
  if (argc >= 2 && std::strcmp(argv[1], talvox::cli::kCompleteCommand) == 0) {
    std::cout << talvox::cli::CompletionCandidates(app, std::vector<std::string>(argv + 2, argv + argc));
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], talvox::cli::kManualCommand) == 0) {
    std::cout << talvox::cli::ManualPage(app, TALVOX_VERSION);
    return 0;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    // In Chinese like everything else the tool says. Scripts that asked for
    // JSON get their one object even for a usage error.
    const std::string text = talvox::cli::ParseErrorText(
        e, talvox::cli::UnknownSubcommand(app, std::vector<std::string>(argv + 1, argv + argc)));
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], "--json") == 0) {
        std::cout << talvox::cli::JsonText(nlohmann::json{{"error", text}, {"exit_code", 2}}) << "\n";
        return 2;
      }
    }
    std::cerr << "错误: " << text << "\n用 --help 查看用法\n";
    return 2;
  }
  return exitCode;
}

}  // namespace

#if defined(_WIN32)
// Arguments come in as UTF-16 (paths with Chinese names included) and go on as
// UTF-8 like everything inside the tool.
int wmain(int argc, wchar_t** wargv) {
  // DLLs loaded by name come from the system folder only, never from the
  // program's or the current folder, where anyone could have put one.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(talvox::win32::Narrow(wargv[i]));
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  talvox::cli::SetUpConsoleOutput();
  return Run(argc, argv.data());
}
#else
int main(int argc, char** argv) {
  // A reader that goes away (`talvox update PKG --json | head`) must not end
  // the process in the middle of a job and leave the card half written: with
  // SIGPIPE ignored a write to the closed pipe only fails, the stream stops
  // printing and the job runs to its end, which decides the exit code.
  std::signal(SIGPIPE, SIG_IGN);
  return Run(argc, argv);
}
#endif
