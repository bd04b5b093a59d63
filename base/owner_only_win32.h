// A security descriptor that lets only the current user (and SYSTEM) in: for
// what must not be readable by other local users, a private key or a card's
// pipe. Windows only.
#pragma once

#include <windows.h>

#include <string>

namespace talvox {

// Full access for the process's user and SYSTEM, none for anybody else, and
// nothing inherited from the folder. Null on failure, with the step that
// failed in *step and its error code in *code. Released with LocalFree.
PSECURITY_DESCRIPTOR OwnerOnlySecurity(std::string* step, DWORD* code);

}  // namespace talvox
