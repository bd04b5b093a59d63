# Cross-compiling for Windows on a Debian machine. CLI11 and nlohmann-json are
# header-only: their headers are taken from the build machine's packages
# through a folder of their own, so that the rest of /usr/include (the build
# machine's C library) never reaches the Windows compiler.
set(TALVOX_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${TALVOX_HOST_HEADERS})
foreach(dir nlohmann CLI)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/deps.sh")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${TALVOX_HOST_HEADERS}/${dir} SYMBOLIC)
endforeach()

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${TALVOX_HOST_HEADERS})
add_library(CLI11::CLI11 INTERFACE IMPORTED GLOBAL)
target_include_directories(CLI11::CLI11 SYSTEM INTERFACE ${TALVOX_HOST_HEADERS})
set(nlohmann_json_FOUND TRUE)
set(CLI11_FOUND TRUE)

# Neither fuzzing (libFuzzer) nor the sanitizers exist for this target.
set(TALVOX_BUILD_FUZZ OFF CACHE BOOL "" FORCE)
set(TALVOX_SANITIZE OFF CACHE BOOL "" FORCE)

# windows.h must not define min and max over std::min and std::max.
add_compile_definitions(NOMINMAX)
