// The ELF64 records the system reads and writes: the file header, the program header and the section
// header, as the kernel proper, the loader's test kernels and the build tools use them.
//
// Packed and little-endian like every on-disk record here: the offsets are the format, and each one is
// checked below. Freestanding: the loader's placement reads the kernel proper through these records.
#pragma once

#include <stddef.h>
#include <stdint.h>

// e_ident: the magic, then class, data encoding and version.
inline constexpr uint8_t elf_magic[4] = {0x7f, 'E', 'L', 'F'};
inline constexpr unsigned elf_ident_class = 4;
inline constexpr unsigned elf_ident_data = 5;
inline constexpr unsigned elf_ident_version = 6;
inline constexpr uint8_t elf_class_64 = 2;
inline constexpr uint8_t elf_data_lsb = 1;     // little-endian
inline constexpr uint8_t elf_version_current = 1;

inline constexpr uint16_t elf_type_exec = 2;
inline constexpr uint16_t elf_machine_x86_64 = 62;

struct __attribute__((packed)) elf64_header {
  uint8_t e_ident[16];
  uint16_t e_type;
  uint16_t e_machine;
  uint32_t e_version;
  uint64_t e_entry;
  uint64_t e_phoff;      // program header table, from the file start
  uint64_t e_shoff;      // section header table, from the file start
  uint32_t e_flags;
  uint16_t e_ehsize;
  uint16_t e_phentsize;
  uint16_t e_phnum;
  uint16_t e_shentsize;
  uint16_t e_shnum;
  uint16_t e_shstrndx;   // section holding the section names
};

// Segment types.
inline constexpr uint32_t pt_load = 1;
inline constexpr uint32_t pt_note = 4;

// Segment flags.
inline constexpr uint32_t pf_x = 1;
inline constexpr uint32_t pf_w = 2;
inline constexpr uint32_t pf_r = 4;

struct __attribute__((packed)) elf64_program_header {
  uint32_t p_type;
  uint32_t p_flags;
  uint64_t p_offset;     // where the segment's bytes lie in the file
  uint64_t p_vaddr;
  uint64_t p_paddr;      // where it is linked to run; the loader places it by this address
  uint64_t p_filesz;     // bytes stored in the file
  uint64_t p_memsz;      // bytes in memory; beyond p_filesz the loader clears nothing
  uint64_t p_align;
};

struct __attribute__((packed)) elf64_section_header {
  uint32_t sh_name;      // offset of the name in the e_shstrndx section
  uint32_t sh_type;
  uint64_t sh_flags;
  uint64_t sh_addr;
  uint64_t sh_offset;
  uint64_t sh_size;
  uint32_t sh_link;
  uint32_t sh_info;
  uint64_t sh_addralign;
  uint64_t sh_entsize;
};

// True when the identification starts with the ELF magic.
inline bool elf_has_magic(const elf64_header& h) {
  return h.e_ident[0] == elf_magic[0] && h.e_ident[1] == elf_magic[1] && h.e_ident[2] == elf_magic[2] &&
         h.e_ident[3] == elf_magic[3];
}

static_assert(sizeof(elf64_header) == 64);
static_assert(sizeof(elf64_program_header) == 56);
static_assert(sizeof(elf64_section_header) == 64);

#define ELF_CHECK(record, field, offset) static_assert(offsetof(record, field) == (offset), #field)
ELF_CHECK(elf64_header, e_ident, 0x00);
ELF_CHECK(elf64_header, e_type, 0x10);
ELF_CHECK(elf64_header, e_machine, 0x12);
ELF_CHECK(elf64_header, e_version, 0x14);
ELF_CHECK(elf64_header, e_entry, 0x18);
ELF_CHECK(elf64_header, e_phoff, 0x20);
ELF_CHECK(elf64_header, e_shoff, 0x28);
ELF_CHECK(elf64_header, e_flags, 0x30);
ELF_CHECK(elf64_header, e_ehsize, 0x34);
ELF_CHECK(elf64_header, e_phentsize, 0x36);
ELF_CHECK(elf64_header, e_phnum, 0x38);
ELF_CHECK(elf64_header, e_shentsize, 0x3a);
ELF_CHECK(elf64_header, e_shnum, 0x3c);
ELF_CHECK(elf64_header, e_shstrndx, 0x3e);
ELF_CHECK(elf64_program_header, p_type, 0x00);
ELF_CHECK(elf64_program_header, p_flags, 0x04);
ELF_CHECK(elf64_program_header, p_offset, 0x08);
ELF_CHECK(elf64_program_header, p_vaddr, 0x10);
ELF_CHECK(elf64_program_header, p_paddr, 0x18);
ELF_CHECK(elf64_program_header, p_filesz, 0x20);
ELF_CHECK(elf64_program_header, p_memsz, 0x28);
ELF_CHECK(elf64_program_header, p_align, 0x30);
ELF_CHECK(elf64_section_header, sh_name, 0x00);
ELF_CHECK(elf64_section_header, sh_type, 0x04);
ELF_CHECK(elf64_section_header, sh_flags, 0x08);
ELF_CHECK(elf64_section_header, sh_addr, 0x10);
ELF_CHECK(elf64_section_header, sh_offset, 0x18);
ELF_CHECK(elf64_section_header, sh_size, 0x20);
ELF_CHECK(elf64_section_header, sh_link, 0x28);
ELF_CHECK(elf64_section_header, sh_info, 0x2c);
ELF_CHECK(elf64_section_header, sh_addralign, 0x30);
ELF_CHECK(elf64_section_header, sh_entsize, 0x38);
#undef ELF_CHECK
