/* Link of the protected-mode part (the loader) with its payload. Run through the C preprocessor for
   the offsets of boot/layout.h; payload_layout.ld, written per image by payload_plan, gives what
   depends on the kernel proper. Every layout quantity is defined once here and read by the code from
   the layout_* words and by the image build from the symbols. */

#include "efi/asm_constants.h"
#include "boot/layout.h"

OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(entry_32bit)

INCLUDE payload_layout.ld
INCLUDE copy_offset.ld

SECTIONS
{
  . = 0;
  .head : {
    KEEP(*(.head.entry32))
    . = LOADER_ENTRY_64BIT;
    KEEP(*(.head.entry64))
    . = LOADER_UEFI_IMAGE_ENTRY;
    KEEP(*(.head.uefi))
    . = LOADER_BODY_ENTRY;
    KEEP(*(.head.body))
    . = LOADER_UEFI_HANDOVER_ENTRY;
    KEEP(*(.head.handover))
    KEEP(*(.head.move))
  } =0

  .payload : {
    payload_start = .;
    KEEP(*(.payload))
    payload_end = .;
  }

  . = ALIGN(16);
  .text : {
    *(.text .text.*)
    KEEP(*(.text.firmware_call))
  }
  .rodata : {
    *(.rodata .rodata.*)
    . = ALIGN(8);
    /* The layout words: entry.S reads them, C++ reads layout_image_bytes and the unpack_ names
       (declared in boot/link_words.h). */
    layout_kernel_phys_base = .;   QUAD(KERNEL_PHYS_BASE)
    layout_copy_offset = .;        QUAD(loader_copy_offset)
    layout_image_bytes = .;        QUAD(loader_image_bytes)
    layout_stack_top = .;          QUAD(loader_stack_top)
    layout_bss_bytes = .;          QUAD(loader_bss_bytes)
    layout_page_tables_offset = .; QUAD(loader_page_tables_offset)
    layout_payload_length = .;     QUAD(payload_end - payload_start)
    layout_loader_end = .;         QUAD(loader_copy_offset + loader_span_bytes)
    layout_init_size = .;          QUAD(loader_init_size)
    unpack_kernel_phys_base = layout_kernel_phys_base;
    unpack_loader_end = layout_loader_end;
    unpack_init_size = layout_init_size;
  }
  .data : {
    *(.data.loader_gdt)
    /* The UEFI stub's firmware_access record: zero but for thunk_address, firmware_call's distance
       from the start of this part (linked at 0, so its address), written here so that the image
       needs no run-time relocation for it. */
    . = ALIGN(8);
    firmware_access = .;
    . += FIRMWARE_ACCESS_THUNK_ADDRESS;
    QUAD(firmware_call)
    *(.data .data.*)
    *(.got .got.plt)
    /* The loader's variables are stored in the file: the range check runs at the load address,
       where only the stored part is known to be there, and its fatal message needs the console's. */
    *(.bss .bss.* COMMON)
  }
  /* Kept for the check that the link needs no run-time relocation (loader_link.cmake). */
  .rela.dyn : { *(.rela.dyn .rela.*) }
  loader_file_end = .;

  /* The image file stores the part up to here and its CRC-32, padded to 16 bytes. */
  loader_image_bytes = ALIGN(loader_file_end + 4, 16);

  .bss loader_image_bytes (NOLOAD) : {
    loader_bss_start = .;
    loader_heap = .;
    . += LOADER_HEAP_BYTES;
    . += LOADER_STACK_BYTES;
    loader_stack_top = .;
    loader_bss_end = .;
  }

  /DISCARD/ : {
    *(.note .note.*) *(.comment) *(.eh_frame .eh_frame_hdr) *(.interp)
    *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash)
  }
}

loader_bss_bytes = loader_bss_end - loader_bss_start;
loader_page_tables_offset = ALIGN(loader_bss_end, 4096);
loader_span_bytes = loader_page_tables_offset + LOADER_PAGE_TABLE_PAGES * 4096;
payload_offset = payload_start;
payload_length = payload_end - payload_start;

/* Chosen by payload_plan once the rest of the layout is linked (the value changes no size): in-place
   inflation needs more than PAYLOAD_INPLACE_EXCESS between the output and the payload, every segment's
   file bytes must land where placement may write, and the copy keeps at least one page above the
   output so that the self-copy never overwrites the code doing it. */
loader_copy_offset = LOADER_COPY_OFFSET;
kernel_phys_base = KERNEL_PHYS_BASE;
kernel_run_span = KERNEL_RUN_SPAN;
payload_unpacked_bytes = PAYLOAD_UNPACKED_BYTES;
loader_init_size = MAX(loader_copy_offset + loader_span_bytes, KERNEL_RUN_SPAN);
handover_offset = LOADER_UEFI_HANDOVER_ENTRY - LOADER_ENTRY_64BIT;
body_entry_offset = LOADER_BODY_ENTRY;

ASSERT(LOADER_HEAP_BYTES % 16 == 0 && LOADER_STACK_BYTES % 16 == 0, "heap and stack sizes must keep the stack 16-byte aligned")
ASSERT(loader_copy_offset % 4096 == 0 && loader_copy_offset >= 0x1000, "loader_copy_offset must be a multiple of 4096, at least one page")
/* The 32-bit path builds its first page tables in the heap at the load address, from the first page
   boundary past the stored part: wherever that boundary falls, they end below the stack it runs on. */
ASSERT(4096 - 1 + LOADER_PAGE_TABLE_PAGES * 4096 <= LOADER_HEAP_BYTES, "the heap must hold the 32-bit path's first page tables at any load address")
ASSERT(loader_init_size < 0x100000000, "init_size does not fit the 32-bit header field")
