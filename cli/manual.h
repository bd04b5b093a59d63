// The manual page, written from the parser's own tree so that it lists the
// commands and options the program really has: `talvox __man` prints it in
// man(7) format; the build makes share/man/man1/talvox.1 from it.
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace talvox::cli {

constexpr const char* kManualCommand = "__man";

std::string ManualPage(const CLI::App& app, const std::string& version);

}  // namespace talvox::cli
