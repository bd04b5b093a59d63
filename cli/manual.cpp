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
  // The same for every command (cli/exit_code.h); each command's own
  // meanings are in its description above.
  out += ".SH 退出码\n"
         ".TP\n0\n成功\n"
         ".TP\n1\n输入被拒绝或任务失败 (verify: Flash 与固件包不一致)\n"
         ".TP\n2\n用法或文件错误、超出限制, 或有多块声卡而任务没有指定用哪一块\n";
  out += ".SH 环境变量\n"
         ".TP\n\\fBTALVOX_VIRTUAL_CARDS\\fR\n"
         "由 \\fBtalvox card serve\\fR 提供的虚拟声卡, 以 \":\" 分隔 (Windows: \";\")\n"
         ".TP\n\\fBTALVOX_RESULT_LOG\\fR\n"
         "\\fBupdate \\-\\-all\\fR 和 \\fB\\-\\-watch\\fR 的结果记录文件, 也是 \\fBhistory\\fR 默认读取的文件\n"
         ".TP\n\\fBTALVOX_TRUSTED_KEYS\\fR\n"
         "受信任的公钥目录, 代替下面的默认目录 (update、verify 和 package verify 检查签名时使用)\n"
         ".TP\n\\fBXDG_STATE_HOME\\fR, \\fBXDG_CONFIG_HOME\\fR\n"
         "结果记录和用户自己的受信任密钥目录所在的位置 (默认 ~/.local/state 和 ~/.config)\n";
  out += ".SH 文件\n"
         ".TP\n\\fI/usr/lib/udev/rules.d/70\\-talvox.rules\\fR\n"
         "udev 规则: 让本机登录的用户无需 root 即可访问声卡\n"
         ".TP\n\\fI~/.local/state/talvox/results.jsonl\\fR\n"
         "默认的结果记录: 每个任务一行 JSON\n"
         ".TP\n\\fI/etc/talvox/trusted\\-keys/\\fR, \\fI~/.config/talvox/trusted\\-keys/\\fR\n"
         "受信任的公钥 (PEM \"PUBLIC KEY\"); 有公钥时只使用由其签名的固件包\n"
         ".TP\n\\fINAME.ekf.sig\\fR\n"
         "固件包 NAME.ekf 旁边的签名文件 (\\fBpackage sign\\fR 写出)\n";
  out += ".SH 示例\n"
         ".TP\n\\fBtalvox package check firmware.ekf\\fR\n"
         "检查固件包是否会被升级工具接受\n"
         ".TP\n\\fBtalvox list\\fR\n"
         "列出声卡及其模式和端口\n"
         ".TP\n\\fBtalvox update firmware.ekf\\fR\n"
         "升级唯一插着的声卡; 有多块时用 \\fB\\-\\-port\\fR 指定\n"
         ".TP\n\\fBtalvox update firmware.ekf \\-\\-all \\-\\-detect\\fR\n"
         "让运行固件的声卡切换到 BootROM 模式, 然后同时升级所有声卡\n"
         ".TP\n\\fBtalvox update firmware.ekf \\-\\-port 1\\-2.3 \\-v 2> trace.txt\\fR\n"
         "升级端口 1\\-2.3 上的声卡, 每个 HID 报告记录在 trace.txt 中\n"
         ".TP\n\\fBtalvox backup card.bin\\fR, \\fBtalvox restore card.bin\\fR\n"
         "备份声卡的 Flash, 之后写回\n"
         ".TP\n\\fBtalvox history \\-\\-since 8h\\fR\n"
         "最近 8 小时生产线上每个端口的通过和失败\n"
         ".TP\n\\fBtalvox card serve \\-\\-socket /tmp/card.sock &\\fR; \\fBtalvox update firmware.ekf \\-\\-card /tmp/card.sock\\fR\n"
         "不用硬件, 在虚拟声卡上试一次升级\n";
  return out;
}

}  // namespace talvox::cli
