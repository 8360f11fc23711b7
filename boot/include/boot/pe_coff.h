// The PE/COFF records the image carries so that UEFI firmware loads it as a PE32+ application: the
// two fields of the DOS header that PE loaders read, the COFF file header, the PE32+ optional header
// with its data directories, the section headers and a base-relocation block.
//
// Every record is packed and little-endian: the offsets are the format, and each one is checked. The
// image build writes these records and the offline checks read them back through the same
// definitions.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The first 64 bytes of the file. PE loaders read only e_magic and e_lfanew; the boot-sector stub's
// code and message occupy the bytes between (its "MZ" is also its first two instructions).
struct __attribute__((packed)) dos_header {
  uint16_t e_magic;        // 0x00: "MZ"
  uint8_t stub_02[0x3a];   // 0x02: the boot-sector stub
  uint32_t e_lfanew;       // 0x3c: file offset of the PE signature
};

inline constexpr uint16_t dos_magic = 0x5a4d;  // "MZ"
inline constexpr uint8_t pe_signature[4] = {'P', 'E', 0, 0};

struct __attribute__((packed)) coff_file_header {
  uint16_t machine;                  // 0x00
  uint16_t number_of_sections;       // 0x02
  uint32_t time_date_stamp;          // 0x04
  uint32_t pointer_to_symbol_table;  // 0x08
  uint32_t number_of_symbols;        // 0x0c
  uint16_t size_of_optional_header;  // 0x10
  uint16_t characteristics;          // 0x12
};

inline constexpr uint16_t pe_machine_x86_64 = 0x8664;

// coff_file_header.characteristics
inline constexpr uint16_t coff_relocs_stripped = 0x0001;
inline constexpr uint16_t coff_executable_image = 0x0002;
inline constexpr uint16_t coff_line_nums_stripped = 0x0004;
inline constexpr uint16_t coff_debug_stripped = 0x0200;

struct __attribute__((packed)) pe_data_directory {
  uint32_t virtual_address;  // 0x00
  uint32_t size;             // 0x04
};

// Data directory slots, in their fixed order. The image stores the first six, all empty: it exports
// and imports nothing, and its relocation block needs no directory entry to be harmless.
enum pe_directory_index : unsigned {
  pe_directory_export = 0,
  pe_directory_import = 1,
  pe_directory_resource = 2,
  pe_directory_exception = 3,
  pe_directory_certificate = 4,
  pe_directory_base_relocation = 5,
};
inline constexpr unsigned pe_directory_count = 6;

struct __attribute__((packed)) pe32plus_optional_header {
  uint16_t magic;                            // 0x00
  uint8_t major_linker_version;              // 0x02
  uint8_t minor_linker_version;              // 0x03
  uint32_t size_of_code;                     // 0x04
  uint32_t size_of_initialized_data;         // 0x08
  uint32_t size_of_uninitialized_data;       // 0x0c
  uint32_t address_of_entry_point;           // 0x10
  uint32_t base_of_code;                     // 0x14
  uint64_t image_base;                       // 0x18
  uint32_t section_alignment;                // 0x20
  uint32_t file_alignment;                   // 0x24
  uint16_t major_operating_system_version;   // 0x28
  uint16_t minor_operating_system_version;   // 0x2a
  uint16_t major_image_version;              // 0x2c
  uint16_t minor_image_version;              // 0x2e
  uint16_t major_subsystem_version;          // 0x30
  uint16_t minor_subsystem_version;          // 0x32
  uint32_t win32_version_value;              // 0x34
  uint32_t size_of_image;                    // 0x38
  uint32_t size_of_headers;                  // 0x3c
  uint32_t check_sum;                        // 0x40
  uint16_t subsystem;                        // 0x44
  uint16_t dll_characteristics;              // 0x46
  uint64_t size_of_stack_reserve;            // 0x48
  uint64_t size_of_stack_commit;             // 0x50
  uint64_t size_of_heap_reserve;             // 0x58
  uint64_t size_of_heap_commit;              // 0x60
  uint32_t loader_flags;                     // 0x68
  uint32_t number_of_rva_and_sizes;          // 0x6c
  pe_data_directory directories[pe_directory_count];  // 0x70
};

inline constexpr uint16_t pe32plus_magic = 0x20b;
inline constexpr uint16_t pe_subsystem_efi_application = 10;

struct __attribute__((packed)) pe_section_header {
  char name[8];                     // 0x00: NUL-padded, not necessarily NUL-terminated
  uint32_t virtual_size;            // 0x08
  uint32_t virtual_address;         // 0x0c
  uint32_t size_of_raw_data;        // 0x10
  uint32_t pointer_to_raw_data;     // 0x14
  uint32_t pointer_to_relocations;  // 0x18
  uint32_t pointer_to_linenumbers;  // 0x1c
  uint16_t number_of_relocations;   // 0x20
  uint16_t number_of_linenumbers;   // 0x22
  uint32_t characteristics;         // 0x24
};

// pe_section_header.characteristics
inline constexpr uint32_t section_contains_code = 0x00000020;
inline constexpr uint32_t section_initialized_data = 0x00000040;
inline constexpr uint32_t section_uninitialized_data = 0x00000080;
inline constexpr uint32_t section_align_1 = 0x00100000;
inline constexpr uint32_t section_align_16 = 0x00500000;
inline constexpr uint32_t section_discardable = 0x02000000;
inline constexpr uint32_t section_not_paged = 0x08000000;
inline constexpr uint32_t section_execute = 0x20000000;
inline constexpr uint32_t section_read = 0x40000000;
inline constexpr uint32_t section_write = 0x80000000;

// A base-relocation block: this header, then (block_size - 8) / 2 entries of 16 bits, the type in the
// top four bits and the offset in the page below.
struct __attribute__((packed)) pe_base_relocation {
  uint32_t page_rva;    // 0x00
  uint32_t block_size;  // 0x04: header and entries, in bytes
};

inline constexpr unsigned pe_reloc_type_shift = 12;
inline constexpr uint16_t pe_reloc_offset_mask = 0x0fff;
inline constexpr unsigned pe_reloc_absolute = 0;  // skipped by PE loaders
inline constexpr unsigned pe_reloc_dir64 = 10;    // a 64-bit address

static_assert(sizeof(dos_header) == 64);
static_assert(sizeof(coff_file_header) == 20);
static_assert(sizeof(pe_data_directory) == 8);
static_assert(sizeof(pe32plus_optional_header) == 160);
static_assert(sizeof(pe_section_header) == 40);
static_assert(sizeof(pe_base_relocation) == 8);

#define PE_CHECK(record, field, offset) static_assert(offsetof(record, field) == (offset), #field)
PE_CHECK(dos_header, e_magic, 0x00);
PE_CHECK(dos_header, e_lfanew, 0x3c);

PE_CHECK(coff_file_header, machine, 0x00);
PE_CHECK(coff_file_header, number_of_sections, 0x02);
PE_CHECK(coff_file_header, time_date_stamp, 0x04);
PE_CHECK(coff_file_header, pointer_to_symbol_table, 0x08);
PE_CHECK(coff_file_header, number_of_symbols, 0x0c);
PE_CHECK(coff_file_header, size_of_optional_header, 0x10);
PE_CHECK(coff_file_header, characteristics, 0x12);

PE_CHECK(pe_data_directory, virtual_address, 0x00);
PE_CHECK(pe_data_directory, size, 0x04);

PE_CHECK(pe32plus_optional_header, magic, 0x00);
PE_CHECK(pe32plus_optional_header, major_linker_version, 0x02);
PE_CHECK(pe32plus_optional_header, minor_linker_version, 0x03);
PE_CHECK(pe32plus_optional_header, size_of_code, 0x04);
PE_CHECK(pe32plus_optional_header, size_of_initialized_data, 0x08);
PE_CHECK(pe32plus_optional_header, size_of_uninitialized_data, 0x0c);
PE_CHECK(pe32plus_optional_header, address_of_entry_point, 0x10);
PE_CHECK(pe32plus_optional_header, base_of_code, 0x14);
PE_CHECK(pe32plus_optional_header, image_base, 0x18);
PE_CHECK(pe32plus_optional_header, section_alignment, 0x20);
PE_CHECK(pe32plus_optional_header, file_alignment, 0x24);
PE_CHECK(pe32plus_optional_header, major_operating_system_version, 0x28);
PE_CHECK(pe32plus_optional_header, minor_operating_system_version, 0x2a);
PE_CHECK(pe32plus_optional_header, major_image_version, 0x2c);
PE_CHECK(pe32plus_optional_header, minor_image_version, 0x2e);
PE_CHECK(pe32plus_optional_header, major_subsystem_version, 0x30);
PE_CHECK(pe32plus_optional_header, minor_subsystem_version, 0x32);
PE_CHECK(pe32plus_optional_header, win32_version_value, 0x34);
PE_CHECK(pe32plus_optional_header, size_of_image, 0x38);
PE_CHECK(pe32plus_optional_header, size_of_headers, 0x3c);
PE_CHECK(pe32plus_optional_header, check_sum, 0x40);
PE_CHECK(pe32plus_optional_header, subsystem, 0x44);
PE_CHECK(pe32plus_optional_header, dll_characteristics, 0x46);
PE_CHECK(pe32plus_optional_header, size_of_stack_reserve, 0x48);
PE_CHECK(pe32plus_optional_header, size_of_stack_commit, 0x50);
PE_CHECK(pe32plus_optional_header, size_of_heap_reserve, 0x58);
PE_CHECK(pe32plus_optional_header, size_of_heap_commit, 0x60);
PE_CHECK(pe32plus_optional_header, loader_flags, 0x68);
PE_CHECK(pe32plus_optional_header, number_of_rva_and_sizes, 0x6c);
PE_CHECK(pe32plus_optional_header, directories, 0x70);

PE_CHECK(pe_section_header, name, 0x00);
PE_CHECK(pe_section_header, virtual_size, 0x08);
PE_CHECK(pe_section_header, virtual_address, 0x0c);
PE_CHECK(pe_section_header, size_of_raw_data, 0x10);
PE_CHECK(pe_section_header, pointer_to_raw_data, 0x14);
PE_CHECK(pe_section_header, pointer_to_relocations, 0x18);
PE_CHECK(pe_section_header, pointer_to_linenumbers, 0x1c);
PE_CHECK(pe_section_header, number_of_relocations, 0x20);
PE_CHECK(pe_section_header, number_of_linenumbers, 0x22);
PE_CHECK(pe_section_header, characteristics, 0x24);

PE_CHECK(pe_base_relocation, page_rva, 0x00);
PE_CHECK(pe_base_relocation, block_size, 0x04);

// The image's own arrangement at e_lfanew: the signature, the file header, the optional header and
// its four sections (.setup, .reloc, .text, .bss), in one record.
inline constexpr unsigned pe_section_count = 4;
enum pe_section_slot : unsigned { pe_section_setup = 0, pe_section_reloc = 1, pe_section_text = 2, pe_section_bss = 3 };

struct __attribute__((packed)) pe_headers {
  uint8_t signature[4];  // "PE\0\0"
  coff_file_header file;
  pe32plus_optional_header optional;
  pe_section_header sections[pe_section_count];
};

static_assert(sizeof(pe_headers) == 4 + 20 + 160 + 4 * 40);
PE_CHECK(pe_headers, signature, 0);
PE_CHECK(pe_headers, file, 4);
PE_CHECK(pe_headers, optional, 24);
PE_CHECK(pe_headers, sections, 184);

// The image's relocation section: one block holding a single absolute entry, which PE loaders skip.
// The image needs no relocation, but some loaders insist on finding a block. Zero fill pads the
// section to 32 bytes.
struct __attribute__((packed)) pe_reloc_block {
  pe_base_relocation header;
  uint16_t entry;
  uint8_t zero[22];
};

static_assert(sizeof(pe_reloc_block) == 32);
PE_CHECK(pe_reloc_block, header.page_rva, 0);
PE_CHECK(pe_reloc_block, header.block_size, 4);
PE_CHECK(pe_reloc_block, entry, 8);
PE_CHECK(pe_reloc_block, zero, 10);
#undef PE_CHECK
