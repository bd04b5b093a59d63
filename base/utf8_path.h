// File names are UTF-8 strings everywhere in the tool. A std::filesystem::path
// made from a plain std::string takes its bytes in the system's ANSI code page
// on Windows, which would garble a Chinese file name; these keep them UTF-8
// on every platform.
#pragma once

#include <filesystem>
#include <string>

namespace talvox {

inline std::filesystem::path PathFromUtf8(const std::string& utf8) {
  return std::filesystem::u8path(utf8);
}

inline std::string Utf8FromPath(const std::filesystem::path& path) { return path.u8string(); }

}  // namespace talvox
