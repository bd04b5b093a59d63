// File names are UTF-8 strings everywhere in the tool. A std::filesystem::path
// made from a plain std::string takes its bytes in the system's ANSI code page
// on Windows, which would garble a Chinese file name; these keep them UTF-8
// on every platform.
//
// Written for C++17 and later alike: from C++20 on, u8path is deprecated and
// u8string() returns std::u8string, so both directions go through char8_t
// there (the feature-test macro says which standard library this is).
#pragma once

#include <filesystem>
#include <string>

namespace talvox {

inline std::filesystem::path PathFromUtf8(const std::string& utf8) {
#if defined(__cpp_char8_t) && __cpp_char8_t >= 201811L
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
#else
  return std::filesystem::u8path(utf8);
#endif
}

inline std::string Utf8FromPath(const std::filesystem::path& path) {
  const auto text = path.u8string();  // std::string before C++20, std::u8string from it
  return std::string(text.begin(), text.end());
}

}  // namespace talvox
