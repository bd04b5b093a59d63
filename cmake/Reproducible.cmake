# The same sources give the same bytes wherever and whenever they are built,
# so that a published executable can be checked against its sources
# (scripts/release.sh builds the releases; CI builds them twice and compares).
#
# Paths: with TALVOX_MAP_BUILD_PATHS (release builds) the folders the build ran
# in are written as "." and "build" into whatever keeps a file name (debug
# information, __FILE__). Off by default, so that a debugger finds the sources
# of a developer's build by itself. The binary folder's map comes last so that
# it wins for a build folder inside the sources.
option(TALVOX_MAP_BUILD_PATHS "Write the source and build folders as . and build into the programs" OFF)
if(TALVOX_MAP_BUILD_PATHS)
  add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.
                      -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)
endif()
# Time: the PE linker writes the link time into every executable's header
# unless told not to (Windows uses it only as an identifier).
if(WIN32)
  add_link_options(LINKER:--no-insert-timestamp)
endif()
