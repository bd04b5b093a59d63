/* The flashloader runs where the boot-ROM stage puts it: 0x20002000 in the
 * tightly-coupled data RAM, behind the IVT and boot data the host writes at
 * 0x20000400. It keeps to the first 64 KB of that RAM, with its stack at the
 * top: inside the 128 KB of DTCM that the chip's default FlexRAM split gives
 * (0x20000000-0x2001FFFF), and inside any split that has DTCM at all. */
ENTRY(reset_handler)

MEMORY
{
  RAM (rwx) : ORIGIN = 0x20002000, LENGTH = 0xE000
}

__image_limit__ = 32K;
__stack_size__ = 8K;

SECTIONS
{
  .vectors : { KEEP(*(.vectors)) } > RAM
  .text : { *(.text .text.*) } > RAM
  .rodata : { *(.rodata .rodata.*) . = ALIGN(4); } > RAM
  .data : { *(.data .data.*) . = ALIGN(4); } > RAM
  __image_end__ = .;
  .bss (NOLOAD) : ALIGN(4) {
    __bss_start__ = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(4);
    __bss_end__ = .;
  } > RAM
  .stack (NOLOAD) : ALIGN(8) {
    . = . + __stack_size__;
    __stack_top__ = .;
  } > RAM
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.attributes) *(.comment) }
}

ASSERT(__image_end__ - ORIGIN(RAM) <= __image_limit__, "flashloader image larger than 32 KB")
ASSERT(__stack_top__ <= 0x20020000, "stack beyond the DTCM of the default FlexRAM split")
ASSERT(vector_table == ORIGIN(RAM), "vector table not at the load address")
