// The manual page that `talvox __man` writes from the parser: it must list
// what the program has (the same tree the completion answers from) and be
// roff that man renders without complaint.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_support.h"

namespace talvox::test {
namespace {

// "--sim-flash" as the page writes it: \fB\-\-sim\-flash\fR.
std::string RoffOption(const std::string& option) {
  std::string out = "\\fB";
  for (char c : option) out += c == '-' ? std::string("\\-") : std::string(1, c);
  return out + "\\fR";
}

TEST(CliManual, ListsEveryCommandAndOptionTheCompletionKnows) {
  std::string page;
  ASSERT_EQ(Talvox("__man", &page), 0);
  EXPECT_EQ(page.rfind(".TH TALVOX 1 \"\" \"talvox 1.0.0\"", 0), 0u) << page.substr(0, 80);
  std::string commands;
  ASSERT_EQ(Talvox("__complete", &commands), 0);
  // Each command, and each sub-command of a group, has its own heading with
  // its options below it.
  std::vector<std::string> paths;
  for (const std::string& command : Lines(commands)) {
    if (command.rfind("-", 0) == 0) continue;
    std::string subs;
    ASSERT_EQ(Talvox("__complete " + command, &subs), 0);
    bool group = false;
    for (const std::string& sub : Lines(subs)) {
      if (sub.rfind("-", 0) != 0 && sub != "@files") {
        paths.push_back(command + " " + sub);
        group = true;
      }
    }
    if (!group) paths.push_back(command);
  }
  ASSERT_GE(paths.size(), 10u) << commands;
  for (const std::string& path : paths) {
    const std::string heading = ".SS \\fBtalvox " + path + "\\fR";
    const size_t at = page.find(heading);
    ASSERT_NE(at, std::string::npos) << heading;
    const size_t next = page.find(".SS ", at + 1);
    const std::string section = page.substr(at, next == std::string::npos ? std::string::npos : next - at);
    std::string options;
    ASSERT_EQ(Talvox("__complete " + path, &options), 0);
    for (const std::string& option : Lines(options)) {
      if (option.rfind("--", 0) == 0 && option != "--help") {
        EXPECT_NE(section.find(RoffOption(option)), std::string::npos) << path << " " << option;
      }
    }
  }
}

// Descriptions are the program's own texts: none may turn into a roff
// request or lose a backslash, and groff finds nothing to warn about but
// a line too long to break (typography, not a fault of the page).
TEST(CliManual, RendersWithoutWarnings) {
  std::string page;
  ASSERT_EQ(Talvox("__man", &page), 0);
  for (const std::string& line : Lines(page)) {
    if (line.empty() || line[0] != '.') continue;
    const std::string request = line.substr(0, line.find(' '));
    EXPECT_TRUE(request == ".TH" || request == ".SH" || request == ".SS" || request == ".TP" ||
                request == ".ad" || request == ".nh")
        << line;
  }
  std::string warnings;
  ASSERT_EQ(RunCommand(std::string(TALVOX_CLI_PATH) +
                           " __man | preconv | groff -man -Tutf8 -ww -Wbreak -z 2>&1",
                       &warnings),
            0);
  EXPECT_EQ(warnings, "");
}

}  // namespace
}  // namespace talvox::test
