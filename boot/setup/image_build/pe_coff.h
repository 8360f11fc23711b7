// The PE/COFF records the image carries so that UEFI firmware loads it as a PE32+ application.
// Packed and little-endian; the offsets checked below are those of the format.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace image {

struct __attribute__((packed)) coff_file_header {
  uint16_t machine;
  uint16_t number_of_sections;
  uint32_t time_date_stamp;
  uint32_t pointer_to_symbol_table;
  uint32_t number_of_symbols;
  uint16_t size_of_optional_header;
  uint16_t characteristics;
};

struct __attribute__((packed)) pe_data_directory {
  uint32_t virtual_address;
  uint32_t size;
};

inline constexpr unsigned pe_directory_count = 6;

struct __attribute__((packed)) pe32plus_optional_header {
  uint16_t magic;
  uint8_t major_linker_version;
  uint8_t minor_linker_version;
  uint32_t size_of_code;
  uint32_t size_of_initialized_data;
  uint32_t size_of_uninitialized_data;
  uint32_t address_of_entry_point;
  uint32_t base_of_code;
  uint64_t image_base;
  uint32_t section_alignment;
  uint32_t file_alignment;
  uint16_t major_operating_system_version;
  uint16_t minor_operating_system_version;
  uint16_t major_image_version;
  uint16_t minor_image_version;
  uint16_t major_subsystem_version;
  uint16_t minor_subsystem_version;
  uint32_t win32_version_value;
  uint32_t size_of_image;
  uint32_t size_of_headers;
  uint32_t check_sum;
  uint16_t subsystem;
  uint16_t dll_characteristics;
  uint64_t size_of_stack_reserve;
  uint64_t size_of_stack_commit;
  uint64_t size_of_heap_reserve;
  uint64_t size_of_heap_commit;
  uint32_t loader_flags;
  uint32_t number_of_rva_and_sizes;
  pe_data_directory directories[pe_directory_count];
};

struct __attribute__((packed)) pe_section_header {
  char name[8];
  uint32_t virtual_size;
  uint32_t virtual_address;
  uint32_t size_of_raw_data;
  uint32_t pointer_to_raw_data;
  uint32_t pointer_to_relocations;
  uint32_t pointer_to_linenumbers;
  uint16_t number_of_relocations;
  uint16_t number_of_linenumbers;
  uint32_t characteristics;
};

// Everything from the PE signature to the end of the section table, as it lies at e_lfanew.
inline constexpr unsigned pe_section_count = 4;
struct __attribute__((packed)) pe_headers {
  uint8_t signature[4];  // "PE\0\0"
  coff_file_header file;
  pe32plus_optional_header optional;
  pe_section_header sections[pe_section_count];
};

// One base-relocation block holding a single entry of type 0 (IMAGE_REL_BASED_ABSOLUTE), which PE
// loaders skip: the image needs no relocation, but some loaders insist on finding a block.
struct __attribute__((packed)) pe_reloc_block {
  uint32_t page_rva;
  uint32_t block_size;
  uint16_t entry;
  uint8_t zero[22];
};

static_assert(sizeof(coff_file_header) == 20);
static_assert(sizeof(pe32plus_optional_header) == 160);
static_assert(sizeof(pe_section_header) == 40);
static_assert(sizeof(pe_headers) == 4 + 20 + 160 + 160);
static_assert(sizeof(pe_reloc_block) == 32);
static_assert(offsetof(pe32plus_optional_header, address_of_entry_point) == 16);
static_assert(offsetof(pe32plus_optional_header, image_base) == 24);
static_assert(offsetof(pe32plus_optional_header, size_of_image) == 56);
static_assert(offsetof(pe32plus_optional_header, subsystem) == 68);
static_assert(offsetof(pe32plus_optional_header, number_of_rva_and_sizes) == 108);
static_assert(offsetof(pe32plus_optional_header, directories) == 112);
static_assert(offsetof(pe_headers, optional) == 24);
static_assert(offsetof(pe_headers, sections) == 184);

inline constexpr uint16_t pe_machine_x86_64 = 0x8664;
inline constexpr uint16_t pe32plus_magic = 0x20b;
inline constexpr uint16_t pe_subsystem_efi_application = 10;
// executable image, line numbers stripped, debug information stripped
inline constexpr uint16_t coff_image_characteristics = 0x206;
inline constexpr uint32_t section_code = 0x60500020;    // code, 16-byte alignment, execute, read
inline constexpr uint32_t section_reloc = 0x42100040;   // initialised data, 1-byte alignment, discardable, read
inline constexpr uint32_t section_bss = 0xc8000080;     // uninitialised data, not paged, read, write

}  // namespace image
