// The output of a command that prints one JSON object with --json: human
// text as it goes, or the object (on one line) at the end (package, czip and
// signing commands).
#pragma once

#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/messages.h"

namespace talvox::cli {

// The help text of --json on these commands.
constexpr const char* kJsonHelp = "以一个 JSON 对象输出结果 (出错时也是)，供脚本使用";

// One command's output: human text as it goes, or one JSON object at the end.
class Output {
 public:
  explicit Output(bool json) : json_(json), doc_(nlohmann::json::object()) {}

  bool json() const { return json_; }
  nlohmann::json& doc() { return doc_; }

  void Line(const std::string& text) {
    if (!json_) std::cout << text << '\n';
  }

  // Records an error and returns `code` for the command to return.
  int Error(int code, const std::string& text) {
    if (json_) {
      doc_["error"] = text;
    } else {
      std::cerr << "错误: " << text << '\n';
    }
    return code;
  }

  int Finish(int code) {
    if (json_) {
      doc_["exit_code"] = code;
      std::cout << JsonText(doc_) << '\n';
    }
    std::cout.flush();
    return code;
  }

 private:
  bool json_;
  nlohmann::json doc_;
};

}  // namespace talvox::cli
