// Segment descriptors of the boot-time descriptor tables, in the 8-byte form the processor reads:
// an encoder and a decoder, and the entries that setup, the UEFI stub and the loader put at the
// shared selectors (BOOT_CODE_SELECTOR, BOOT_DATA_SELECTOR, BOOT_TSS_SELECTOR in boot/layout.h).
// Tests decode a table's entries with gdt::decode and compare fields, not quadwords.
#pragma once

#include <stdint.h>

namespace gdt {

// The access byte: present, privilege 0, then either a code or data type (S set) or a system type.
inline constexpr uint8_t access_present = 0x80;
inline constexpr uint8_t access_code_or_data = 0x10;  // S; clear for system descriptors (a TSS)
inline constexpr uint8_t access_executable = 0x08;
inline constexpr uint8_t access_read_write = 0x02;    // code: readable; data: writable
inline constexpr uint8_t access_accessed = 0x01;      // the processor sets it on the first load
inline constexpr uint8_t type_tss_available = 0x09;   // a 32-bit TSS, or a 64-bit one in long mode

// The flags nibble above limit bits 16-19.
inline constexpr uint8_t flag_granularity_4k = 0x8;  // the limit counts 4 KiB pages
inline constexpr uint8_t flag_default_32 = 0x4;      // D/B: 32-bit operands and stack
inline constexpr uint8_t flag_long_mode = 0x2;       // L: a 64-bit code segment

struct fields {
  uint32_t base;
  uint32_t limit;  // 20 bits
  uint8_t access;
  uint8_t flags;   // 4 bits
  constexpr bool operator==(const fields&) const = default;
};

constexpr uint64_t encode(fields f) {
  return (uint64_t{f.limit} & 0xffff) | (uint64_t{f.base} & 0xffffff) << 16 | uint64_t{f.access} << 40 |
         (uint64_t{f.limit} >> 16 & 0xf) << 48 | (uint64_t{f.flags} & 0xf) << 52 | (uint64_t{f.base} >> 24) << 56;
}

constexpr fields decode(uint64_t entry) {
  return {static_cast<uint32_t>((entry >> 16 & 0xffffff) | (entry >> 56) << 24),
          static_cast<uint32_t>((entry & 0xffff) | (entry >> 48 & 0xf) << 16), static_cast<uint8_t>(entry >> 40),
          static_cast<uint8_t>(entry >> 52 & 0xf)};
}

inline constexpr uint32_t limit_4gib = 0xfffff;  // in 4 KiB pages
inline constexpr uint8_t access_code = access_present | access_code_or_data | access_executable | access_read_write;
inline constexpr uint8_t access_data = access_present | access_code_or_data | access_read_write;
inline constexpr uint8_t access_tss = access_present | type_tss_available;

// The UEFI stub's table, and the loader's data and TSS entries.
inline constexpr fields flat_code32 = {0, limit_4gib, access_code, flag_granularity_4k | flag_default_32};
inline constexpr fields flat_data = {0, limit_4gib, access_data, flag_granularity_4k | flag_default_32};
inline constexpr fields empty_tss = {0, 0, access_tss, flag_granularity_4k};
// The loader's code entry, with which its 32-bit path enters long mode.
inline constexpr fields code64 = {0, limit_4gib, access_code, flag_granularity_4k | flag_long_mode};

// Setup's table: the same flat segments with the accessed bit already set, and a TSS at linear
// 0x1000 of the 32-bit size (setup does not fill that memory).
inline constexpr fields setup_code32 = {0, limit_4gib, access_code | access_accessed, flat_code32.flags};
inline constexpr fields setup_data = {0, limit_4gib, access_data | access_accessed, flat_data.flags};
inline constexpr fields setup_tss = {0x1000, 0x67, access_tss, 0};

static_assert(encode(flat_code32) == 0x00cf9a000000ffff);
static_assert(encode(flat_data) == 0x00cf92000000ffff);
static_assert(encode(empty_tss) == 0x0080890000000000);
static_assert(encode(code64) == 0x00af9a000000ffff);
static_assert(encode(setup_code32) == 0x00cf9b000000ffff);
static_assert(encode(setup_data) == 0x00cf93000000ffff);
static_assert(encode(setup_tss) == 0x0000890010000067);
static_assert(decode(0x12cf9a345678ffff) == fields{0x12345678, 0xfffff, 0x9a, 0xc});

}  // namespace gdt
