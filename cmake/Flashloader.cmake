# The flashloader program that the boot-ROM stage downloads travels inside the
# tool as a CZip container. The build packs the raw image named by
# TALVOX_FLASHLOADER_IMAGE with our own packer and compiles the container into
# the talvox_flashloader library. Without an image the library is empty and the
# boot-ROM stage fails with -1 before it sends anything.
#
# Which image: TALVOX_FLASHLOADER_IMAGE when given; else the test stand-in when
# TALVOX_TEST_FLASHLOADER asks for it; else our own flashloader firmware
# (firmware/flashloader) when the Arm cross compiler is installed and
# TALVOX_FLASHLOADER_FIRMWARE is on; else none.
option(TALVOX_FLASHLOADER_FIRMWARE
       "Without TALVOX_FLASHLOADER_IMAGE, build and embed our own flashloader (needs arm-none-eabi-gcc)" ON)
include(${CMAKE_SOURCE_DIR}/firmware/flashloader/firmware.cmake)
set(TALVOX_EMBEDS_OWN_FLASHLOADER 0)

add_executable(talvox_embed tools/embed_flashloader.cpp)
target_link_libraries(talvox_embed PRIVATE talvox_pack)

set(FLASHLOADER_CPP ${CMAKE_BINARY_DIR}/generated/flashloader_blob.cpp)
set(FLASHLOADER_CZIP ${CMAKE_BINARY_DIR}/generated/flashloader.czip)
if(TALVOX_FLASHLOADER_IMAGE)
  if(NOT EXISTS "${TALVOX_FLASHLOADER_IMAGE}")
    message(FATAL_ERROR "TALVOX_FLASHLOADER_IMAGE names a missing file: ${TALVOX_FLASHLOADER_IMAGE}")
  endif()
  message(STATUS "Flashloader: embedding ${TALVOX_FLASHLOADER_IMAGE}")
  add_custom_command(OUTPUT ${FLASHLOADER_CPP} ${FLASHLOADER_CZIP}
    COMMAND talvox_embed ${TALVOX_FLASHLOADER_IMAGE} ${FLASHLOADER_CPP} ${FLASHLOADER_CZIP}
    DEPENDS talvox_embed ${TALVOX_FLASHLOADER_IMAGE}
    COMMENT "Packing the flashloader image")
elseif(TALVOX_TEST_FLASHLOADER)
  message(STATUS "Flashloader: the test stand-in (TALVOX_TEST_FLASHLOADER); not for real cards")
  set(TEST_FLASHLOADER_BIN ${CMAKE_BINARY_DIR}/generated/test_flashloader.bin)
  add_custom_command(OUTPUT ${FLASHLOADER_CPP} ${FLASHLOADER_CZIP}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND talvox_make_sample --flashloader ${TEST_FLASHLOADER_BIN}
    COMMAND talvox_embed ${TEST_FLASHLOADER_BIN} ${FLASHLOADER_CPP} ${FLASHLOADER_CZIP}
    DEPENDS talvox_embed talvox_make_sample
    COMMENT "Packing the test flashloader")
elseif(TALVOX_FLASHLOADER_FIRMWARE AND TALVOX_OWN_FLASHLOADER_BIN)
  message(STATUS "Flashloader: embedding our own firmware (firmware/flashloader)")
  add_custom_command(OUTPUT ${FLASHLOADER_CPP} ${FLASHLOADER_CZIP}
    COMMAND talvox_embed ${TALVOX_OWN_FLASHLOADER_BIN} ${FLASHLOADER_CPP} ${FLASHLOADER_CZIP}
    DEPENDS talvox_embed ${TALVOX_OWN_FLASHLOADER_BIN}
    COMMENT "Packing the flashloader firmware")
  set(TALVOX_EMBEDS_OWN_FLASHLOADER 1)
else()
  message(STATUS "Flashloader: none (TALVOX_FLASHLOADER_IMAGE is empty); "
                 "updates must start from a card that already runs a flashloader")
  add_custom_command(OUTPUT ${FLASHLOADER_CPP}
    COMMAND talvox_embed --none ${FLASHLOADER_CPP}
    DEPENDS talvox_embed
    COMMENT "Writing an empty flashloader resource")
endif()
add_library(talvox_flashloader STATIC ${FLASHLOADER_CPP})
target_link_libraries(talvox_flashloader PUBLIC talvox_core)
# Tests need to know which kind of build they run in.
if(TALVOX_FLASHLOADER_IMAGE OR TALVOX_TEST_FLASHLOADER OR TALVOX_EMBEDS_OWN_FLASHLOADER)
  set(TALVOX_HAS_FLASHLOADER 1)
else()
  set(TALVOX_HAS_FLASHLOADER 0)
endif()

# Which flashloader this build carries, for `talvox --version`: "file" (named
# by TALVOX_FLASHLOADER_IMAGE), "test stand-in", "ours" (our own firmware,
# when a step above embedded it and set TALVOX_EMBEDS_OWN_FLASHLOADER) or
# "none".
if(TALVOX_FLASHLOADER_IMAGE)
  set(TALVOX_FLASHLOADER_ORIGIN "file")
  get_filename_component(flashloader_file_name "${TALVOX_FLASHLOADER_IMAGE}" NAME)
  target_compile_definitions(talvox_flashloader PUBLIC
                             TALVOX_FLASHLOADER_FILE="${flashloader_file_name}")
elseif(TALVOX_TEST_FLASHLOADER)
  set(TALVOX_FLASHLOADER_ORIGIN "test stand-in")
elseif(TALVOX_EMBEDS_OWN_FLASHLOADER)
  set(TALVOX_FLASHLOADER_ORIGIN "ours")
else()
  set(TALVOX_FLASHLOADER_ORIGIN "none")
endif()
target_compile_definitions(talvox_flashloader PUBLIC
                           TALVOX_FLASHLOADER_ORIGIN="${TALVOX_FLASHLOADER_ORIGIN}")
