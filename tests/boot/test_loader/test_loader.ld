/* High enough that every load address and output range of the boot tests lies below it; QEMU puts
   the modules right after it. */
OUTPUT_FORMAT("elf32-i386")
ENTRY(tl_start)
SECTIONS
{
  . = 0x6000000;
  tl_image_start = .;
  .text : { KEEP(*(.multiboot)) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  .bss : { tl_bss_start = .; *(.bss .bss.*) *(COMMON) tl_bss_end = .; }
  tl_image_end = .;
  /DISCARD/ : { *(.comment) *(.eh_frame) *(.note*) }
}
