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
set(TALVOX_DRY_RUN_FLASHLOADER_BIN "")
if(NOT TALVOX_ARM_GCC OR NOT TALVOX_ARM_OBJCOPY)
  message(STATUS "Flashloader firmware: arm-none-eabi-gcc not found (scripts/deps.sh installs "
                 "gcc-arm-none-eabi); our flashloader is not built")
  return()
endif()

file(GLOB FL_SOURCES CONFIGURE_DEPENDS ${FL_DIR}/portable/*.c ${FL_DIR}/target/*.c)
file(GLOB FL_HEADERS CONFIGURE_DEPENDS ${FL_DIR}/portable/*.h ${FL_DIR}/target/*.h)
set(FL_OUT ${CMAKE_BINARY_DIR}/firmware)
set(FL_FLAGS -mcpu=cortex-m7 -mthumb -mfloat-abi=soft -Os -g -std=c99 -ffreestanding
    -ffunction-sections -fdata-sections -fno-tree-loop-distribute-patterns
    -Wall -Wextra -Werror -I${FL_DIR}/portable -I${FL_DIR}/target)
# Two images: the flashloader, and its bring-up variant whose PROGRAM_FUSE
# burns nothing (FL_FUSE_DRY_RUN).
foreach(variant flashloader flashloader-fuse-dry-run)
  set(extra "")
  if(variant STREQUAL "flashloader-fuse-dry-run")
    set(extra -DFL_FUSE_DRY_RUN)
  endif()
  add_custom_command(OUTPUT ${FL_OUT}/${variant}.elf ${FL_OUT}/${variant}.bin
    COMMAND ${CMAKE_COMMAND} -E make_directory ${FL_OUT}
    COMMAND ${TALVOX_ARM_GCC} ${FL_FLAGS} ${extra} -nostdlib -nostartfiles -T ${FL_DIR}/target/link.ld
            -Wl,--gc-sections -Wl,-Map=${FL_OUT}/${variant}.map ${FL_SOURCES} -lgcc
            -o ${FL_OUT}/${variant}.elf
    COMMAND ${TALVOX_ARM_OBJCOPY} -O binary ${FL_OUT}/${variant}.elf ${FL_OUT}/${variant}.bin
    DEPENDS ${FL_SOURCES} ${FL_HEADERS} ${FL_DIR}/target/link.ld
    COMMENT "Building the flashloader firmware (${variant}, Cortex-M7)"
    VERBATIM)
endforeach()
set(TALVOX_DRY_RUN_FLASHLOADER_BIN ${FL_OUT}/flashloader-fuse-dry-run.bin)
if(TALVOX_FLASHLOADER_FUSE_DRY_RUN)
  set(TALVOX_OWN_FLASHLOADER_ELF ${FL_OUT}/flashloader-fuse-dry-run.elf)
  set(TALVOX_OWN_FLASHLOADER_BIN ${TALVOX_DRY_RUN_FLASHLOADER_BIN})
else()
  set(TALVOX_OWN_FLASHLOADER_ELF ${FL_OUT}/flashloader.elf)
  set(TALVOX_OWN_FLASHLOADER_BIN ${FL_OUT}/flashloader.bin)
endif()
add_custom_target(flashloader_firmware DEPENDS ${FL_OUT}/flashloader.bin ${TALVOX_DRY_RUN_FLASHLOADER_BIN})
message(STATUS "Flashloader firmware: built with ${TALVOX_ARM_GCC}")

