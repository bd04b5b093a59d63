/*
 * Turns what the parser and the package loader report into the wording, JSON and exit codes that
 * commands give back. A failed load gets its text from PackageLoadError and its number from
 * PackageLoadExitCode; PackageJobErrorJson puts both into the object that JobErrorJson and
 * ErrorJson build. Parser errors go through ParseErrorText, which looks them up in a table of
 * patterns built once and then kept. SizeText, JsonText and TerminalSafe are independent helpers
 * for output.
 */
#include "cli/messages.h"

#include <cstdio>
#include <regex>
#include <sstream>

namespace talvox::cli {

int PackageLoadExitCode(int messageId) {
  // An id other than these two, even one the header does not list, counts as a refusal and gives
  // kExitFailed.
  return messageId == kMsgCannotOpen || messageId == kMsgReadError ? kExitUsage : kExitFailed;
}

// Splits at line breaks, drops blank lines and joins the rest: "A\n\n[b.ekf]\n\n" becomes "A
// [b.ekf]". Blanks inside a line stay as they are.
std::string OneLine(const std::string& text) {
  std::string joined;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // With \r in the set, a line holding just the \r of a CRLF ending counts as blank too.
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) continue;
    const size_t last = line.find_last_not_of(" \t\r");
    if (!joined.empty()) joined += ' ';
    joined += line.substr(first, last - first + 1);
  }
  return joined;
}

std::string PackageLoadError(const LoadOutcome& loaded, const std::string& path, bool asJson) {
  std::string message = FormatPackageMessage(loaded.messageId, FileNameFromPath(path));
  if (!asJson) message = OneLine(message);
  if (!loaded.ioError.empty()) message += " (" + loaded.ioError + ")";
  return message;
}

namespace {

// The parser builds its messages in English from fixed patterns; each kind of
// error is matched on its pattern and said again in Chinese with the same
// names and values. A message that matches no pattern keeps its details
// behind a Chinese lead.
struct Pattern {
  std::regex match;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  std::string (*say)(const std::smatch&);
};

}  // namespace

// The first matching pattern wins, so the order of the table matters. "A subcommand is required"
// also fits "(.*) is required" and would be reported as a missing argument if that entry came
// first. The last entry, an option name and a colon, would likewise swallow "--x: At least 2
// required but received 1" and has to stay behind the specific ones.
std::string ParseErrorText(const std::string& what, const std::string& unknownCommand) {
  static const Pattern patterns[] = {
      {std::regex("^A subcommand is required$|^Requires at least (\\d+) subcommands?$"),
       [](const std::smatch&) { return std::string("缺少子命令"); }},
      {std::regex("^The following arguments? (?:was|were) not expected: (.*)$"),
       [](const std::smatch& m) { return "无法识别的参数: " + std::string(m[1]); }},
      {std::regex("^(.*) is required$"),
       [](const std::smatch& m) { return "缺少必需的参数 " + std::string(m[1]); }},
      {std::regex("^Expected exactly (\\d+) arguments? to (.*), got (\\d+)$"),
       [](const std::smatch& m) {
         // "Expected exactly 2 arguments to --size, got 1" has the count in m[1], the option in
         // m[2] and the number received in m[3]; the Chinese sentence names the option first.
         return "选项 " + std::string(m[2]) + " 需要 " + std::string(m[1]) + " 个值, 得到 " +
                std::string(m[3]) + " 个";
       }},
      {std::regex("^Expected at least (\\d+) arguments? to (.*), got (\\d+)$"),
       [](const std::smatch& m) {
         return "选项 " + std::string(m[2]) + " 至少需要 " + std::string(m[1]) + " 个值, 得到 " +
                std::string(m[3]) + " 个";
       }},
      {std::regex("^(.*): (\\d+) required (.*) missing$"),
       [](const std::smatch& m) { return "选项 " + std::string(m[1]) + " 缺少值"; }},
      {std::regex("^(.*): At least (\\d+) required but received (\\d+)$"),
       [](const std::smatch& m) {
         return "选项 " + std::string(m[1]) + " 至少需要 " + std::string(m[2]) + " 个值, 得到 " +
                std::string(m[3]) + " 个";
       }},
      {std::regex("^(.*): At Most (\\d+) required but received (\\d+)$"),
       [](const std::smatch& m) {
         return "选项 " + std::string(m[1]) + " 最多接受 " + std::string(m[2]) + " 个值, 得到 " +
                std::string(m[3]) + " 个";
       }},
      {std::regex("^(.*) was given a disallowed flag override$"),
       [](const std::smatch& m) { return "开关 " + std::string(m[1]) + " 不接受这个值"; }},
      {std::regex("^Could not convert: (.*) = (.*)$"),
       [](const std::smatch& m) {
         return "选项 " + std::string(m[1]) + " 的值无效: " + std::string(m[2]);
       }},
      {std::regex("^The value (.*) is not an allowed value for (.*)$"),
       [](const std::smatch& m) {
         return "选项 " + std::string(m[2]) + " 不接受值 " + std::string(m[1]);
       }},
      {std::regex("^(.*): too many inputs for a flag$"),
       [](const std::smatch& m) { return "开关 " + std::string(m[1]) + " 不接受值"; }},
      {std::regex("^(.*): Should be true/false or a number$"),
       [](const std::smatch& m) {
         return "开关 " + std::string(m[1]) + " 的值应为 true/false 或数字";
       }},
      {std::regex("^(.*) requires (.*)$"),
       [](const std::smatch& m) {
         return std::string(m[1]) + " 需要同时给出 " + std::string(m[2]);
       }},
      {std::regex("^(.*) excludes (.*)$"),
       [](const std::smatch& m) {
         return std::string(m[1]) + " 不能与 " + std::string(m[2]) + " 同时使用";
       }},
      {std::regex("^(.*) was not readable \\(missing\\?\\)$"),
       [](const std::smatch& m) { return "无法读取文件: " + std::string(m[1]); }},
      {std::regex("^(--?[^:]*): (.*)$"),
       [](const std::smatch& m) {
         // Validator messages land here, for example those of --reenumerate-ms. The name stops at
         // the first colon, so the detail may contain colons itself.
         return "选项 " + std::string(m[1]) + " 的值无效: " + std::string(m[2]);
       }},
  };
  if (!unknownCommand.empty()) return "无法识别的子命令: " + unknownCommand;
  for (const Pattern& pattern : patterns) {
    std::smatch m;
    // regex_match has to cover the whole message, not just a part of it. The groups in m point
    // into `what`, so they are copied into new strings before this function returns.
    if (std::regex_match(what, m, pattern.match)) return pattern.say(m);
  }
  return "命令行无效: " + what;
}

nlohmann::json ErrorJson(const std::string& text, int exitCode) {
  return nlohmann::json{{"error", text}, {"exit_code", exitCode}};
}

nlohmann::json JobErrorJson(const std::string& text, int exitCode) {
  nlohmann::json doc = ErrorJson(text, exitCode);
  doc["result"] = nullptr;
  return doc;
}

nlohmann::json PackageJobErrorJson(const LoadOutcome& loaded, const std::string& path) {
  nlohmann::json doc = JobErrorJson(PackageLoadError(loaded, path, true), PackageLoadExitCode(loaded.messageId));
  // The key is absent, not null, when the system gave no text.
  if (!loaded.ioErrorRaw.empty()) doc["io_error_system"] = loaded.ioErrorRaw;
  return doc;
}

// Takes the largest unit that divides the size exactly, so no rounding occurs: 67108864 gives "64
// MiB", 1572864 is 1.5 MiB and gives "1536 KiB". The lower bounds keep 0, which every unit
// divides, at "0 字节".
std::string SizeText(uint64_t bytes) {
  constexpr uint64_t kKiB = 1024, kMiB = 1024 * 1024;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " 字节";
}

std::string JsonText(const nlohmann::json& doc, int indent) {
  return doc.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string TerminalSafe(const std::string& text) {
  // Through the JSON library's replacement, so that the UTF-8 rules are the
  // ones --json applies to the same strings.
  const std::string valid = nlohmann::json(text).dump(-1, ' ', false,
                                                      nlohmann::json::error_handler_t::replace);
  // Parsing the dumped text back undoes the JSON escapes, so the loop sees the original
  // characters, with U+FFFD where bytes were invalid.
  std::string decoded = nlohmann::json::parse(valid).get<std::string>();
  std::string out;
  for (size_t i = 0; i < decoded.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative, and Chinese text would pass for
    // control characters below 0x20.
    const unsigned char c = static_cast<unsigned char>(decoded[i]);
    // C0 controls and DEL; the C1 controls U+0080..U+009F (C2 80..C2 9F),
    // which some terminals also take as escape sequences.
    const bool c1 = c == 0xC2 && i + 1 < decoded.size() &&
                    static_cast<unsigned char>(decoded[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(decoded[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1) {
      // A C1 control is two bytes, so ++i consumes the second: C2 9B is printed as \x9B, and the
      // byte 1B as \x1B.
      const unsigned code = c1 ? static_cast<unsigned char>(decoded[++i]) : c;
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", code);
      out += hex;
    } else {
      out += decoded[i];
    }
  }
  return out;
}

}  // namespace talvox::cli
