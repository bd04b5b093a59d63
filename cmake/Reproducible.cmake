# The same sources give the same bytes wherever and whenever they are built,
# so that a published executable can be checked against its sources
# (scripts/release.sh builds the releases; CI builds them twice and compares).
#
# Paths: the folders the build ran in are written as "." and "build" into
# whatever keeps a file name (debug information, __FILE__ in assertions). The
# binary folder's map comes last so that it wins for a build folder inside the
# sources.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.
                    -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)
# Time: the PE linker writes the link time into every executable's header
# unless told not to (Windows uses it only as an identifier).
if(WIN32)
  add_link_options(LINKER:--no-insert-timestamp)
endif()
