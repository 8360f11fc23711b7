/* Link of the firmware_call test application as a position-independent ELF that make_efi_app.py turns
   into an EFI application: code first, then everything else in one data section. */
ENTRY(efi_app_entry)
SECTIONS
{
  . = 0x1000;
  .text : { *(.text .text.*) }
  . = ALIGN(0x1000);
  .data : { *(.rodata .rodata.*) *(.data .data.*) *(.bss .bss.* COMMON) }
  .rela.dyn : { *(.rela.dyn .rela.*) }
  /DISCARD/ : {
    *(.note .note.*) *(.comment) *(.eh_frame .eh_frame_hdr) *(.interp)
    *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash)
  }
}
