# talvox_glob(OUT dir...) collects the .cpp files directly inside each folder.
# Sub-folders are separate libraries (card/emulator, package/pack, ...).
function(talvox_glob out)
  set(files "")
  foreach(dir ${ARGN})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND files ${found})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# talvox_glob_host(OUT dir...): as talvox_glob, without the files of the other
# platform (a "_posix.cpp" or "_win32.cpp" suffix says which one a file is for).
function(talvox_glob_host out)
  talvox_glob(files ${ARGN})
  if(WIN32)
    list(FILTER files EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER files EXCLUDE REGEX "_win32\\.cpp$")
  endif()
  set(${out} ${files} PARENT_SCOPE)
endfunction()
