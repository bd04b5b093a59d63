# Builds our own flashloader with the Arm cross compiler (Debian's
# gcc-arm-none-eabi): flashloader.elf and the raw image flashloader.bin that
# the tool embeds. Sets TALVOX_OWN_FLASHLOADER_BIN / _ELF in the parent scope,
# or leaves them empty (with a note) when the compiler is not installed.
set(FL_DIR ${CMAKE_CURRENT_LIST_DIR})
find_program(TALVOX_ARM_GCC arm-none-eabi-gcc)
find_program(TALVOX_ARM_OBJCOPY arm-none-eabi-objcopy)
option(TALVOX_FLASHLOADER_FUSE_DRY_RUN
       "Our flashloader answers PROGRAM_FUSE without burning (for the first session on a new board)" OFF)

# The portable layers compiled for the host, for tests and the emulator: they
# build with any host compiler, with or without the cross compiler.
add_library(talvox_fl_portable STATIC
  ${FL_DIR}/portable/fl_dispatch.c ${FL_DIR}/portable/fl_nor.c
  ${FL_DIR}/portable/fl_usb_desc.c ${FL_DIR}/portable/fl_clock.c)
target_include_directories(talvox_fl_portable PUBLIC ${FL_DIR}/portable)

set(TALVOX_OWN_FLASHLOADER_BIN "")
set(TALVOX_OWN_FLASHLOADER_ELF "")
if(NOT TALVOX_ARM_GCC OR NOT TALVOX_ARM_OBJCOPY)
  message(STATUS "Flashloader firmware: arm-none-eabi-gcc not found (scripts/deps.sh installs "
                 "gcc-arm-none-eabi); our flashloader is not built")
  return()
endif()

file(GLOB FL_SOURCES CONFIGURE_DEPENDS ${FL_DIR}/portable/*.c ${FL_DIR}/target/*.c)
file(GLOB FL_HEADERS CONFIGURE_DEPENDS ${FL_DIR}/portable/*.h ${FL_DIR}/target/*.h)
set(FL_OUT ${CMAKE_BINARY_DIR}/firmware)
set(TALVOX_OWN_FLASHLOADER_ELF ${FL_OUT}/flashloader.elf)
set(TALVOX_OWN_FLASHLOADER_BIN ${FL_OUT}/flashloader.bin)
set(FL_FLAGS -mcpu=cortex-m7 -mthumb -mfloat-abi=soft -Os -g -std=c99 -ffreestanding
    -ffunction-sections -fdata-sections -fno-tree-loop-distribute-patterns
    -Wall -Wextra -Werror -I${FL_DIR}/portable -I${FL_DIR}/target)
if(TALVOX_FLASHLOADER_FUSE_DRY_RUN)
  list(APPEND FL_FLAGS -DFL_FUSE_DRY_RUN)
endif()
add_custom_command(OUTPUT ${TALVOX_OWN_FLASHLOADER_ELF} ${TALVOX_OWN_FLASHLOADER_BIN}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${FL_OUT}
  COMMAND ${TALVOX_ARM_GCC} ${FL_FLAGS} -nostdlib -nostartfiles -T ${FL_DIR}/target/link.ld
          -Wl,--gc-sections -Wl,-Map=${FL_OUT}/flashloader.map ${FL_SOURCES} -lgcc
          -o ${TALVOX_OWN_FLASHLOADER_ELF}
  COMMAND ${TALVOX_ARM_OBJCOPY} -O binary ${TALVOX_OWN_FLASHLOADER_ELF} ${TALVOX_OWN_FLASHLOADER_BIN}
  DEPENDS ${FL_SOURCES} ${FL_HEADERS} ${FL_DIR}/target/link.ld
  COMMENT "Building the flashloader firmware (Cortex-M7)"
  VERBATIM)
add_custom_target(flashloader_firmware DEPENDS ${TALVOX_OWN_FLASHLOADER_BIN})
message(STATUS "Flashloader firmware: built with ${TALVOX_ARM_GCC}")

