# The one version of the project, from project() in CMakeLists.txt, for
# everything that shows one: `talvox --version`, the version records of both
# Windows programs, the release files' names and the Debian package.
#
#   TALVOX_VERSION       MAJOR.MINOR.PATCH: the release ("1.0.0")
#   TALVOX_FILE_VERSION  the four fields of the Windows version records; the
#                        fourth is the build of that release ("1.0.0.1")
set(TALVOX_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH})
if(PROJECT_VERSION_TWEAK STREQUAL "")
  set(PROJECT_VERSION_TWEAK 0)
endif()
set(TALVOX_FILE_VERSION ${TALVOX_VERSION}.${PROJECT_VERSION_TWEAK})
string(REPLACE "." "," TALVOX_FILE_VERSION_COMMAS ${TALVOX_FILE_VERSION})

# Who holds the copyright, and the project's home, where its releases and
# their notes are published: in the version records, the Debian package and
# the Windows README. The home is a setting, a placeholder until the project
# has one (scripts/release.sh passes TALVOX_HOMEPAGE from its environment).
set(TALVOX_COPYRIGHT "Copyright © 2026 Kestrova")
set(TALVOX_HOMEPAGE "https://talvox-update.kestrova.invalid/" CACHE STRING
    "The project's home page, with a trailing slash")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/talvox_version.h CONTENT
"// Made by cmake/Version.cmake from the project's version.
#pragma once
#define TALVOX_VERSION \"@TALVOX_VERSION@\"
#define TALVOX_FILE_VERSION_TEXT \"@TALVOX_FILE_VERSION@\"
#define TALVOX_FILE_VERSION_NUMBERS @TALVOX_FILE_VERSION_COMMAS@
#define TALVOX_COPYRIGHT \"@TALVOX_COPYRIGHT@\"
#define TALVOX_HOMEPAGE \"@TALVOX_HOMEPAGE@\"
" @ONLY)
