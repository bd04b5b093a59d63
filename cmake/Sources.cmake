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
