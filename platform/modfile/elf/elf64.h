// The ELF64 records of a module file: a relocatable x86-64 object with its section headers, symbol
// table and relocations with addends. Every reader of module files (the module-file build and its
// checks) reads them through these records.
//
// Packed and little-endian: the offsets are the format, and each one is checked below. The field
// names are the format's own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kp::elf {

// e_ident: the magic, then class, data encoding and version.
inline constexpr uint8_t magic[4] = {0x7f, 'E', 'L', 'F'};
inline constexpr unsigned ident_class = 4;
inline constexpr unsigned ident_data = 5;
inline constexpr uint8_t class_64 = 2;
inline constexpr uint8_t data_lsb = 1;  // little-endian

inline constexpr uint16_t type_relocatable = 1;
inline constexpr uint16_t machine_x86_64 = 62;

struct [[gnu::packed]] file_header {
  uint8_t e_ident[16];
  uint16_t e_type;
  uint16_t e_machine;
  uint32_t e_version;
  uint64_t e_entry;
  uint64_t e_phoff;
  uint64_t e_shoff;      // section header table, from the file start
  uint32_t e_flags;
  uint16_t e_ehsize;
  uint16_t e_phentsize;
  uint16_t e_phnum;
  uint16_t e_shentsize;  // at least sizeof(section_header)
  uint16_t e_shnum;
  uint16_t e_shstrndx;   // section holding the section names
};
static_assert(sizeof(file_header) == 64);
static_assert(offsetof(file_header, e_type) == 16);
static_assert(offsetof(file_header, e_machine) == 18);
static_assert(offsetof(file_header, e_version) == 20);
static_assert(offsetof(file_header, e_entry) == 24);
static_assert(offsetof(file_header, e_phoff) == 32);
static_assert(offsetof(file_header, e_shoff) == 40);
static_assert(offsetof(file_header, e_flags) == 48);
static_assert(offsetof(file_header, e_ehsize) == 52);
static_assert(offsetof(file_header, e_phentsize) == 54);
static_assert(offsetof(file_header, e_phnum) == 56);
static_assert(offsetof(file_header, e_shentsize) == 58);
static_assert(offsetof(file_header, e_shnum) == 60);
static_assert(offsetof(file_header, e_shstrndx) == 62);

// Section types a module file reader looks at.
inline constexpr uint32_t sht_symtab = 2;
inline constexpr uint32_t sht_rela = 4;
inline constexpr uint32_t sht_nobits = 8;  // occupies no file bytes

struct [[gnu::packed]] section_header {
  uint32_t sh_name;  // offset of the name in the e_shstrndx section
  uint32_t sh_type;
  uint64_t sh_flags;
  uint64_t sh_addr;
  uint64_t sh_offset;
  uint64_t sh_size;
  uint32_t sh_link;  // symbol table: its string table; relocations: their symbol table
  uint32_t sh_info;  // relocations: the section they apply to
  uint64_t sh_addralign;
  uint64_t sh_entsize;
};
static_assert(sizeof(section_header) == 64);
static_assert(offsetof(section_header, sh_type) == 4);
static_assert(offsetof(section_header, sh_flags) == 8);
static_assert(offsetof(section_header, sh_addr) == 16);
static_assert(offsetof(section_header, sh_offset) == 24);
static_assert(offsetof(section_header, sh_size) == 32);
static_assert(offsetof(section_header, sh_link) == 40);
static_assert(offsetof(section_header, sh_info) == 44);
static_assert(offsetof(section_header, sh_addralign) == 48);
static_assert(offsetof(section_header, sh_entsize) == 56);

inline constexpr uint16_t shn_undef = 0;  // st_shndx of a symbol the file does not define

struct [[gnu::packed]] symbol {
  uint32_t st_name;   // offset of the name in the symbol table's string table
  uint8_t st_info;    // binding in the high four bits, type in the low four
  uint8_t st_other;
  uint16_t st_shndx;  // defining section, or shn_undef
  uint64_t st_value;
  uint64_t st_size;

  unsigned binding() const { return st_info >> 4; }
  unsigned kind() const { return st_info & 0xf; }
};
static_assert(sizeof(symbol) == 24);
static_assert(offsetof(symbol, st_info) == 4);
static_assert(offsetof(symbol, st_other) == 5);
static_assert(offsetof(symbol, st_shndx) == 6);
static_assert(offsetof(symbol, st_value) == 8);
static_assert(offsetof(symbol, st_size) == 16);

struct [[gnu::packed]] rela {
  uint64_t r_offset;  // in the section the relocations apply to
  uint64_t r_info;    // symbol index in the high 32 bits, relocation type in the low 32
  int64_t r_addend;

  uint32_t symbol_index() const { return static_cast<uint32_t>(r_info >> 32); }
  uint32_t type() const { return static_cast<uint32_t>(r_info); }
};
static_assert(sizeof(rela) == 24);
static_assert(offsetof(rela, r_info) == 8);
static_assert(offsetof(rela, r_addend) == 16);

}  // namespace kp::elf
