// Shell completion from the parser's own tree, so that it stays right as
// commands and options change: `talvox __complete WORD...` gets the words
// typed before the cursor and prints what may come next, one per line;
// "@files" means that a file name may come too. scripts/talvox-completion.bash
// is the bash side.
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace talvox::cli {

constexpr const char* kCompleteCommand = "__complete";

std::string CompletionCandidates(CLI::App& app, const std::vector<std::string>& words);

}  // namespace talvox::cli
