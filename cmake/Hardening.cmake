# Hardening of every program built for the host (Linux) or for Windows
# (mingw-w64): the tool parses files and device answers it did not make.
#
#   -fstack-protector-strong   a canary in every function with an array or an
#                              address-taken local (mingw-w64 links its libssp)
#   -D_FORTIFY_SOURCE=2        checked string and memory functions where the
#                              size is known; needs optimisation, so not in Debug
#   ELF: PIE, -z relro -z now  relocations read-only after start, every symbol
#                              bound at start (BIND_NOW)
#   PE: --dynamicbase --nxcompat --high-entropy-va
#                              ASLR (64-bit range) and DEP; binutils sets them
#                              by default, said here so that no default change
#                              can drop them
#
# The embedded flashloader is bare-metal Cortex-M code with its own compiler
# and flags (firmware/flashloader/firmware.cmake); nothing here reaches it.
# The sanitizer and fuzzing builds bring their own checks and interceptors,
# which _FORTIFY_SOURCE would bypass, so they keep only the stack protector.
# tests/release/check_hardening.py checks the built programs.
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-fstack-protector-strong)
# At the link too: there the mingw-w64 driver adds its libssp.
add_link_options(-fstack-protector-strong)
if(NOT TALVOX_SANITIZE AND NOT TALVOX_BUILD_FUZZ)
  # Some compilers define _FORTIFY_SOURCE themselves; ours is the one that counts.
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()
if(WIN32)
  add_link_options(LINKER:--dynamicbase LINKER:--nxcompat LINKER:--high-entropy-va)
else()
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()
