#include "cli/completion.h"

#include <CLI/CLI.hpp>

#include <map>

#include "cli/commands.h"

namespace talvox::cli {

namespace {

// Options whose values are words rather than file names.
const std::map<std::string, std::vector<std::string>>& ValueWords() {
  static const std::map<std::string, std::vector<std::string>> words = {
      {"--sim-mode", {"rom", "flashloader", "running"}},
      {"--mode", {"auto", "running", "rom", "flashloader"}},
      {"--timing", {"off", "hs", "fs"}},
      {"--running-identity", {"a", "b"}},
      {"--rom-state", kRomStates},
      {"--result", {"passed", "failed", "transient", "card", "package"}},
  };
  return words;
}

const CLI::Option* FindOption(const CLI::App* app, const std::string& word) {
  const std::string name = word.substr(0, word.find('='));
  for (const CLI::Option* option : app->get_options()) {
    if (option->check_name(name)) return option;
  }
  return nullptr;
}

bool TakesValue(const CLI::Option* option) {
  return option != nullptr && option->get_type_size_max() > 0 &&
         option->get_items_expected_max() > 0 && !option->get_positional();
}

}  // namespace

std::string CompletionCandidates(CLI::App& app, const std::vector<std::string>& words) {
  CLI::App* current = &app;
  const CLI::Option* pending = nullptr;  // an option still waiting for its value
  for (const std::string& word : words) {
    if (pending != nullptr) {
      pending = nullptr;
      continue;
    }
    if (word.size() > 1 && word[0] == '-') {
      const CLI::Option* option = FindOption(current, word);
      if (TakesValue(option) && word.find('=') == std::string::npos) pending = option;
      continue;
    }
    for (CLI::App* sub : current->get_subcommands([](CLI::App*) { return true; })) {
      if (sub->check_name(word)) {
        current = sub;
        break;
      }
    }
  }

  std::string out;
  if (pending != nullptr) {
    for (const std::string& name : pending->get_lnames()) {
      auto known = ValueWords().find("--" + name);
      if (known == ValueWords().end()) continue;
      for (const std::string& value : known->second) out += value + "\n";
      return out;
    }
    return "@files\n";
  }
  for (CLI::App* sub : current->get_subcommands([](CLI::App*) { return true; })) {
    if (!sub->get_group().empty()) out += sub->get_name() + "\n";
  }
  bool positional = false;
  for (const CLI::Option* option : current->get_options()) {
    if (option->get_positional()) {
      positional = true;
      continue;
    }
    if (option->get_group().empty()) continue;  // hidden
    for (const std::string& name : option->get_lnames()) out += "--" + name + "\n";
    for (const std::string& name : option->get_snames()) out += "-" + name + "\n";
  }
  if (positional) out += "@files\n";
  return out;
}

}  // namespace talvox::cli
