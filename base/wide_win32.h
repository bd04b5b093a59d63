// UTF-8 inside the tool, UTF-16 at the Windows boundary.
#pragma once

#include <string>

namespace talvox::win32 {

// Invalid sequences become U+FFFD.
std::wstring Widen(const std::string& utf8);
// Unpaired surrogates become U+FFFD.
std::string Narrow(const std::wstring& utf16);
std::string Narrow(const wchar_t* utf16, size_t length);

}  // namespace talvox::win32
