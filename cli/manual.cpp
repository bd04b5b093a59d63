#include "cli/manual.h"

#include <CLI/CLI.hpp>

#include <vector>

namespace talvox::cli {

namespace {

// Text as roff shows it: a backslash is the escape character, a line that
// starts with "." or "'" would be a request, and "-" is a hyphen unless it is
// written as \- (options must stay copyable minus signs).
std::string Roff(const std::string& text) {
  std::string out;
  bool lineStart = true;
  for (char c : text) {
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
    lineStart = c == '\n';
  }
  return out;
}

// Hidden options have no group; every command's --help is said once, above.
bool Shown(const CLI::App& app, const CLI::Option* option) {
  return !option->get_group().empty() && (option != app.get_help_ptr() || app.get_parent() == nullptr);
}

std::vector<const CLI::App*> ShownSubcommands(const CLI::App& app) {
  std::vector<const CLI::App*> shown;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (!sub->get_group().empty()) shown.push_back(sub);
  }
  return shown;
}

// "--card PATH, -o OUT": every name of the option, and the value it takes.
std::string OptionLabel(const CLI::Option* option) {
  std::string names;
  for (const std::string& name : option->get_lnames()) {
    names += (names.empty() ? "" : ", ") + std::string("\\fB\\-\\-") + Roff(name) + "\\fR";
  }
  for (const std::string& name : option->get_snames()) {
    names += (names.empty() ? "" : ", ") + std::string("\\fB\\-") + Roff(name) + "\\fR";
  }
  if (option->get_type_size_max() > 0 && option->get_items_expected_max() > 0) {
    names += " \\fI" + Roff(option->get_type_name()) + "\\fR";
  }
  return names;
}

void Command(const CLI::App& app, const std::string& path, std::string* out) {
  std::string usage = "\\fB" + Roff(path) + "\\fR";
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_positional()) usage += " \\fI" + Roff(option->get_name()) + "\\fR";
  }
  const std::vector<const CLI::App*> subs = ShownSubcommands(app);
  if (!subs.empty()) usage += " \\fI子命令\\fR";
  *out += ".SS " + usage + "\n" + Roff(app.get_description()) + "\n";
  for (const CLI::Option* option : app.get_options()) {
    if (!Shown(app, option)) continue;
    *out += ".TP\n";
    *out += option->get_positional() ? "\\fI" + Roff(option->get_name()) + "\\fR" : OptionLabel(option);
    *out += "\n" + Roff(option->get_description()) + "\n";
  }
  for (const CLI::App* sub : subs) Command(*sub, path + " " + sub->get_name(), out);
}

}  // namespace

std::string ManualPage(const CLI::App& app, const std::string& version) {
  std::string out;
  // No date: the page is the same for every build of one version.
  out += ".TH TALVOX 1 \"\" \"talvox " + Roff(version) + "\" \"TALVOX 声卡固件升级工具\"\n";
  // Lines of Chinese have no spaces to stretch: set them ragged-right and
  // never hyphenate the options.
  out += ".ad l\n.nh\n";
  out += ".SH 名称\ntalvox \\- TALVOX 声卡固件升级工具\n";
  out += ".SH 概要\n\\fBtalvox\\fR \\fI子命令\\fR [\\fI选项\\fR] ...\n";
  out += ".SH 描述\n" + Roff(app.get_description()) + "\n";
  out += ".SH 命令\n";
  for (const CLI::App* sub : ShownSubcommands(app)) Command(*sub, "talvox " + sub->get_name(), &out);
  out += ".SH 选项\n";
  for (const CLI::Option* option : app.get_options()) {
    if (Shown(app, option)) out += ".TP\n" + OptionLabel(option) + "\n" + Roff(option->get_description()) + "\n";
  }
  out += ".SH 退出码\n"
         ".TP\n0\n成功\n"
         ".TP\n1\n被拒绝或失败 (verify: Flash 内容不同)\n"
         ".TP\n2\n用法或文件错误; 需要在多块声卡中选择的任务\n";
  out += ".SH 环境变量\n.TP\n\\fBTALVOX_VIRTUAL_CARDS\\fR\n"
         "由 \\fBtalvox card serve\\fR 提供的虚拟声卡, 以 \":\" 分隔 (Windows: \";\")\n";
  out += ".SH 文件\n.TP\n\\fI/usr/lib/udev/rules.d/70\\-talvox.rules\\fR\n"
         "udev 规则: 让本机登录的用户无需 root 即可访问声卡\n";
  return out;
}

}  // namespace talvox::cli
