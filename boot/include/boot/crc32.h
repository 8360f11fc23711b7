// The bit-reflected CRC-32 of IEEE 802.3 (polynomial 0xEDB88320) in register form. The image file's
// trailing checksum is the register preset to 0xFFFFFFFF and never inverted at the end; the standard
// CRC-32 (zlib's crc32) inverts it.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace boot {

inline constexpr uint32_t crc32_preset = 0xffffffffu;

struct crc32_table {
  uint32_t entry[256];
  constexpr crc32_table() : entry{} {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = i;
      for (int bit = 0; bit < 8; ++bit) r = (r >> 1) ^ ((r & 1u) ? 0xedb88320u : 0u);
      entry[i] = r;
    }
  }
};

inline constexpr crc32_table crc32_lookup{};

// Continues the register `reg` over `size` bytes.
constexpr uint32_t crc32_update(uint32_t reg, const uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; ++i) reg = (reg >> 8) ^ crc32_lookup.entry[(reg ^ data[i]) & 0xffu];
  return reg;
}

}  // namespace boot
