// The parser of `talvox`: the tree (registration.cpp) under a root that
// speaks Chinese in every label the parser prints itself, the version text,
// the hidden commands for the manual page and the completion, and usage
// errors in Chinese (or as the one JSON object of a script).
#include "cli/command_line.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/text.h"
#include "cli/commands.h"
#include "cli/completion.h"
#include "cli/manual.h"
#include "cli/messages.h"
#include "cli/registration.h"
#include "engine/update_thread.h"
#include "package/crc32.h"

namespace talvox::cli {
namespace {

// CLI11's help in the tool's language. The library prints its labels
// through get_label(), so each is given here; the description is printed
// without the library's English notes on required option counts (no
// command uses them).
class ChineseFormatter : public CLI::Formatter {
 public:
  ChineseFormatter() {
    label("Usage", "用法");
    label("OPTIONS", "选项");
    label("SUBCOMMAND", "子命令");
    label("SUBCOMMANDS", "子命令");
    label("Positionals", "参数");
    label("REQUIRED", "(必需)");
    label("Env", "环境变量");
    label("Needs", "需要");
    label("Excludes", "不能与之同用");
    // Type names for an option that names no metavariable of its own; every
    // option of the tree names one, so these are a fallback only.
    label("TEXT", "文本");
    label("INT", "整数");
    label("UINT", "非负整数");
    label("FLOAT", "数");
    label("BOOLEAN", "true|false");
  }

  std::string make_description(const CLI::App* app) const override {
    const std::string description = app->get_description();
    return description.empty() ? std::string() : description + "\n\n";
  }

  // As the library lays an option out, but padded by the columns a terminal
  // gives the text rather than its bytes: "(必需)" is 6 columns and 8 bytes.
  std::string make_option(const CLI::Option* option, bool isPositional) const override {
    const std::string name = "  " + make_option_name(option, isPositional) + make_option_opts(option);
    const std::string description = make_option_desc(option);
    const std::string indent(column_width_, ' ');
    std::string out = name;
    const size_t width = Columns(name);
    if (width < column_width_) out += std::string(column_width_ - width, ' ');
    else if (!description.empty()) out += "\n" + indent;
    for (char c : description) {
      out += c;
      if (c == '\n') out += indent;
    }
    return out + "\n";
  }

 private:
  // The columns of UTF-8 text: two for the wide characters of East Asian
  // scripts and their punctuation, one for the rest.
  static size_t Columns(const std::string& text) {
    size_t columns = 0;
    for (size_t i = 0; i < text.size();) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      const int length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      uint32_t cp = length == 1 ? c : c & (0x3F >> (length - 1));
      for (int k = 1; k < length && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
      columns += (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                         (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                         (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                         (cp >= 0xFFE0 && cp <= 0xFFE6)
                     ? 2
                     : 1;
      i += length;
    }
    return columns;
  }
};

// A subcommand's help flag is made before it takes its parent's option
// defaults, so it would sit in the library's own group "Options".
void PutHelpFlagsInOneGroup(CLI::App& app, const std::string& group) {
  if (CLI::Option* help = app.get_help_ptr()) help->group(group);
  for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
    PutHelpFlagsInOneGroup(*sub, group);
  }
}

std::string VersionText() {
  std::string text = "talvox " TALVOX_VERSION "\n";
  const std::string check = FlashloaderCheckText();
  // The check value is the one every result record names as "flashloader".
  const std::string named = " (校验值 " + check + ")";
#ifdef TALVOX_FLASHLOADER_ORIGIN
  const std::string origin = TALVOX_FLASHLOADER_ORIGIN;
#else
  const std::string origin = check.empty() ? "none" : "";
#endif
  if (check.empty() || origin == "none") {
    return text + "Flashloader: 无 (只能升级已在 Flashloader 模式的声卡)";
  }
  if (origin == "ours") return text + "Flashloader: 本项目自己的 Flashloader 固件" + named;
  if (origin == "test stand-in") {
    return text + "Flashloader: 测试用替身 (只供虚拟声卡测试, 不能在真实声卡上运行)" + named;
  }
  if (origin == "file") {
#ifdef TALVOX_FLASHLOADER_FILE
    return text + "Flashloader: 构建时给出的文件 " + TALVOX_FLASHLOADER_FILE + named;
#else
    return text + "Flashloader: 构建时给出的文件" + named;
#endif
  }
  return text + "Flashloader: 有 (来源未知)" + named;
}

// The word of a command line that names no subcommand where one is needed
// ("talvox frobnicate"), or "".
std::string UnknownSubcommand(CLI::App& app, const std::vector<std::string>& words) {
  // Follows the words down the subcommands; the first plain word where a
  // command expects a subcommand and none has that name is the culprit.
  CLI::App* current = &app;
  for (const std::string& word : words) {
    if (word.empty() || word[0] == '-') continue;
    CLI::App* next = nullptr;
    for (CLI::App* sub : current->get_subcommands([](CLI::App*) { return true; })) {
      if (sub->check_name(word)) next = sub;
    }
    if (next == nullptr) {
      return current->get_require_subcommand_min() > 0 ? word : std::string();
    }
    current = next;
  }
  return "";
}

}  // namespace

std::string FlashloaderCheckText() {
  const std::vector<uint8_t>& container = EmbeddedFlashloaderContainer();
  if (container.empty()) return "";
  return "crc32 " + HexDigits(Crc32Update(container.data(), container.size(), 0xFFFFFFFF), 8);
}

int RunCommandLine(int argc, char** argv) {
  CLI::App app{
      "talvox — TALVOX 声卡固件升级工具\n"
      "固件包 (.ekf) 的检查与打包、虚拟声卡、设备列表和固件升级。\n"
      "每个子命令的说明: talvox 子命令 --help"};
  // Set before anything is added: subcommands take the formatter, the help
  // flag, the option group and their own group from their parent.
  app.formatter(std::make_shared<ChineseFormatter>());
  app.option_defaults()->group("选项");
  app.group("子命令");
  app.set_help_flag("-h,--help", "显示此帮助并退出");
  app.set_version_flag("--version", VersionText(), "显示版本和所带的 Flashloader (及其校验值) 并退出");
  app.require_subcommand(1);
  int exitCode = kExitOk;
  RegisterCommands(app, &exitCode);
  PutHelpFlagsInOneGroup(app, "选项");
  // The shell's completion asks the parser's own tree (see completion.h).
  if (argc >= 2 && std::strcmp(argv[1], kCompleteCommand) == 0) {
    std::cout << CompletionCandidates(app, std::vector<std::string>(argv + 2, argv + argc));
    return kExitOk;
  }
  if (argc == 2 && std::strcmp(argv[1], kManualCommand) == 0) {
    std::cout << ManualPage(app, TALVOX_VERSION);
    return kExitOk;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    // In Chinese like everything else the tool says. Scripts that asked for
    // JSON get their one object even for a usage error.
    const std::string text =
        ParseErrorText(e.what(), UnknownSubcommand(app, std::vector<std::string>(argv + 1, argv + argc)));
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], "--json") == 0) {
        std::cout << JsonText(ErrorJson(text, kExitUsage)) << "\n";
        return kExitUsage;
      }
    }
    std::cerr << "错误: " << text << "\n用 --help 查看用法\n";
    return kExitUsage;
  }
  return exitCode;
}

}  // namespace talvox::cli
