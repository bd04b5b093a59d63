// The Windows side of who may add trust: a folder's DACL read as the rule
// of PlatformTrustProblem has it. Windows only.
#pragma once

#include <windows.h>

#include <string>

namespace talvox::signing {

// Why the DACL lets anyone but the administrators, SYSTEM, TrustedInstaller
// and the user running the program add, change or remove files ("" when it
// does not). A null DACL lets everybody.
std::string FolderWritersProblem(PACL dacl);

}  // namespace talvox::signing
