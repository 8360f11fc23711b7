/* The setup program runs with its segment base at file offset 0. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)
SECTIONS
{
  . = 0;
  .setup : { *(.setup) }
  .bss (NOLOAD) : { *(.bss) *(COMMON) }
  setup_bss_end = .;
  /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame) }
}
