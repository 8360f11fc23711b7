// The table of placed-segment checksums that the build writes into the sample kernel after linking
// (sample_kernel_seal) and the kernel checks once it runs. The table lies in a loaded segment itself,
// so every checksum is taken with the table's own bytes counted as zero.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/crc32.h"

namespace sample {

inline constexpr uint32_t segment_table_magic = 0x53474553;  // "SEGS"
inline constexpr unsigned segment_table_slots = 8;

struct __attribute__((packed)) segment_sum {
  uint64_t offset;  // p_paddr less the lowest p_paddr: distance from the kernel's first byte
  uint64_t bytes;   // p_filesz
  uint32_t crc;     // standard CRC-32 (as zlib's crc32) of the segment's file bytes
  uint32_t reserved;
};

struct __attribute__((packed)) segment_table {
  uint32_t magic;
  uint32_t count;
  segment_sum segment[segment_table_slots];
};

static_assert(sizeof(segment_sum) == 24);
static_assert(sizeof(segment_table) == 8 + 24 * segment_table_slots);

// Standard CRC-32, the one zlib's crc32() computes: the register preset, fed, and inverted at the end
// (start with crc32_start, finish with crc32_finish).
inline constexpr uint32_t crc32_start = boot::crc32_preset;
constexpr uint32_t crc32_feed(uint32_t reg, const uint8_t* p, size_t n) { return boot::crc32_update(reg, p, n); }
constexpr uint32_t crc32_feed_zeros(uint32_t reg, size_t n) {
  for (size_t i = 0; i < n; ++i) reg = (reg >> 8) ^ boot::crc32_lookup.entry[reg & 0xffu];
  return reg;
}
constexpr uint32_t crc32_finish(uint32_t reg) { return ~reg; }

// CRC of [base, base + bytes) with the bytes of [hole, hole + hole_bytes) counted as zero.
constexpr uint32_t crc32_with_hole(const uint8_t* base, size_t bytes, const uint8_t* hole, size_t hole_bytes) {
  uint32_t reg = crc32_start;
  const uint8_t* end = base + bytes;
  if (hole >= end || hole + hole_bytes <= base) return crc32_finish(crc32_feed(reg, base, bytes));
  const uint8_t* h0 = hole < base ? base : hole;
  const uint8_t* h1 = hole + hole_bytes > end ? end : hole + hole_bytes;
  reg = crc32_feed(reg, base, static_cast<size_t>(h0 - base));
  reg = crc32_feed_zeros(reg, static_cast<size_t>(h1 - h0));
  reg = crc32_feed(reg, h1, static_cast<size_t>(end - h1));
  return crc32_finish(reg);
}

}  // namespace sample
