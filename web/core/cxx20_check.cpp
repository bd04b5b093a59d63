// Compiled at C++20 by the page's build (web/CMakeLists.txt), which compiles
// the core itself at C++17: the shared path helpers stay fit for both.
#include "base/utf8_path.h"

namespace talvox {

std::string Cxx20RoundTrip(const std::string& utf8) { return Utf8FromPath(PathFromUtf8(utf8)); }

}  // namespace talvox
