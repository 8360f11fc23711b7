/*
 * The setup program runs with its segment base at file offset 0: the boot sector and setup_header
 * (header.o) first, then code, read-only data, initialised data and, last of the stored bytes,
 * setup_signature. The zero-initialised data follows, and setup_heap starts where it ends.
 */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)
SECTIONS
{
  . = 0;
  .setup : {
    *header.o(.setup)
    *(.text .text.*)
    *(.rodata .rodata.*)
    *(.data .data.*)
    . = ALIGN(4);
    KEEP(*(.setup.signature))
  }
  .bss (NOLOAD) : ALIGN(16) {
    setup_bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(16);
  }
  setup_bss_end = .;
  setup_heap_base = .;  /* C++ reads it through boot/link_words.h */
  /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame) }
}
