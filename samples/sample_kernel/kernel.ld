/* Several loadable segments from sample_kernel_base up, as a kernel proper has: code, read-only data
   (with the note and the checksum table), and data whose memory size exceeds its file size. */
ENTRY(sample_entry)
PHDRS
{
  text PT_LOAD FLAGS(5);
  rodata PT_LOAD FLAGS(4);
  note PT_NOTE FLAGS(4);
  data PT_LOAD FLAGS(6);
}
SECTIONS
{
  . = sample_kernel_base;
  .text : { KEEP(*(.text.entry)) *(.text .text.*) } :text
  . = ALIGN(0x1000);
  .rodata : { *(.rodata .rodata.*) } :rodata
  .note.sample : { KEEP(*(.note.sample)) } :rodata :note
  .segment_sums : { KEEP(*(.segment_sums)) } :rodata
  .pad : { KEEP(*(.pad)) } :rodata
  . = ALIGN(DEFINED(sample_data_align) ? sample_data_align : 0x1000);
  .data : { *(.data .data.*) } :data
  .bss : {
    sample_bss_start = .;
    *(.bss .bss.*) *(COMMON)
    sample_bss_end = .;
  } :data
  /DISCARD/ : { *(.comment) *(.eh_frame) *(.note.GNU-stack) *(.note.gnu.*) }
}
