// What the command-line tests share: running the built `talvox` as a user
// would and reading what it prints.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace talvox::test {

inline std::string Quote(const std::string& s) { return "'" + s + "'"; }

// Runs talvox with `args`; stderr is dropped unless asked for.
inline int Talvox(const std::string& args, std::string* out, bool withStderr = false) {
  return RunCommand(std::string(TALVOX_CLI_PATH) + " " + args + (withStderr ? " 2>&1" : " 2>/dev/null"),
                    out);
}

// The lines of a program's output.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Every line of a --json run is one object; the last one carries "result".
inline std::vector<nlohmann::json> JsonLines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    nlohmann::json doc = nlohmann::json::parse(line, nullptr, false);
    EXPECT_TRUE(doc.is_object()) << line;
    lines.push_back(doc);
  }
  return lines;
}

}  // namespace talvox::test
