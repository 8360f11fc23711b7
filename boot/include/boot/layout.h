// Layout contracts of the protected-mode part (the loader), measured from the loader start, the
// address that code32_start names. Loader code, UEFI stub, setup and the image build all take these
// from here; this header is plain macros so that assembly can use it as well as C++.
#pragma once

#define LOADER_ENTRY_32BIT          0x000  // entry_32bit: the 32-bit boot protocol entry
#define LOADER_ENTRY_64BIT          0x200  // entry_64bit: the 64-bit boot protocol entry
#define LOADER_UEFI_IMAGE_ENTRY     0x210  // uefi_image_entry: the PE/COFF entry point
#define LOADER_BODY_ENTRY           0x2a0  // entry_64bit_body (body_entry_offset), where the UEFI stub jumps
#define LOADER_UEFI_HANDOVER_ENTRY  0x390  // uefi_handover_entry = entry_64bit + handover_offset

#define LOADER_HANDOVER_OFFSET      (LOADER_UEFI_HANDOVER_ENTRY - LOADER_ENTRY_64BIT)

// loader_heap_bytes: zlib's stream record (0x70) and inflater state (0x1bf8) plus its 32 KiB history
// window. The reader inflates in bounded steps (the output may only grow into payload bytes already
// read), and zlib keeps the history of earlier steps in that window. At the load address the same
// room first holds the 32-bit path's page tables, until the range check has run.
#define LOADER_HEAP_BYTES           0xa000
#define LOADER_STACK_BYTES          0x4000  // loader_stack_bytes
#define LOADER_PAGE_TABLE_PAGES     6       // identity_page_tables: PML4, PDPT, four page directories

#define KERNEL_MIN_ALIGNMENT        0x200000   // the loader's built-in 2 MiB alignment test
#define KERNEL_DEFAULT_ALIGNMENT    0x1000000  // kernel_alignment stored in the image

// Descriptor-table selectors shared by setup's, the UEFI stub's and the loader's tables.
#define BOOT_CODE_SELECTOR          0x10
#define BOOT_DATA_SELECTOR          0x18
#define BOOT_TSS_SELECTOR           0x20
