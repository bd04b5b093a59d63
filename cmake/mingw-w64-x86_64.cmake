# Cross-compiling the Windows programs with Debian's mingw-w64 (x86_64, posix
# threads). Everything is linked statically, so each .exe imports only
# system DLLs and runs as it is on Windows and under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TALVOX_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TALVOX_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TALVOX_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TALVOX_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TALVOX_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Wide Windows APIs; no libgcc/libstdc++/winpthread DLLs. Programs with a wide
# entry point (wmain, wWinMain) add -municode themselves.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_CXX_FLAGS_INIT "-DUNICODE -D_UNICODE -D_WIN32_WINNT=0x0A00")
set(CMAKE_C_FLAGS_INIT "-DUNICODE -D_UNICODE -D_WIN32_WINNT=0x0A00")
set(CMAKE_RC_FLAGS_INIT "--codepage=65001")
set(ZLIB_USE_STATIC_LIBS ON)

# Tests and build steps that run a Windows program run it under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
