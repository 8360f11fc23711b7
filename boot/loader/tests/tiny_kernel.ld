ENTRY(kernel_start)
PHDRS { text PT_LOAD; data PT_LOAD; bss PT_LOAD; note PT_NOTE; }
SECTIONS {
  . = 0x1000000;
  .text : { *(.text*) } :text
  . = ALIGN(0x200000);
  .data : { *(.data*) } :data
  .note : { *(.note.tiny) } :data :note
  . = ALIGN(0x1000);
  .bss2 : { *(.data2) . = ALIGN(16); *(.bss*) . += 0x3000; } :bss
  /DISCARD/ : { *(.comment) *(.note.GNU-stack) }
}
