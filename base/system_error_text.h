// Why a system call failed, in the tool's language: the common errno values
// and Win32 error codes said in Chinese, the rest as their number with the
// system's own text. The system's text stays available (SystemErrorRaw) for
// the JSON of scripts, which match on it.
#pragma once

#include <string>
#include <system_error>

namespace talvox {

// An errno value: "没有那个文件或目录"; an unknown one: "系统错误 N (TEXT)".
std::string ErrnoText(int error);
// A Win32 error code (GetLastError()), as above.
std::string Win32ErrorText(unsigned long code);
// An error code from the standard library (std::filesystem, std::system_error):
// by its category, errno or (on Windows) a Win32 code.
std::string SystemErrorText(const std::error_code& error);
// The code's own text from the system, with its number: "errno 2: No such
// file or directory".
std::string SystemErrorRaw(const std::error_code& error);

}  // namespace talvox
