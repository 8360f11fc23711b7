// CRC-32 and bit reversal of the host model.
#include "kp/crc32.h"

extern "C" {
// Works from the lowest bit up; neither seed nor result is inverted here.
u32 crc32_le(u32 seed, const unsigned char* bytes, size_t count) {
  u32 crc = seed;
  for (size_t i = 0; i < count; i++) {
    crc ^= bytes[i];
    for (int b = 0; b < 8; b++) crc = (crc >> 1) ^ ((crc & 1) ? 0xedb88320u : 0);
  }
  return crc;
}

u32 bitrev32(u32 word) {
  u32 out = 0;
  // Bit i lands at 31 - i: 1 becomes 0x80000000.
  for (int i = 0; i < 32; i++) out |= ((word >> i) & 1u) << (31 - i);
  return out;
}
}
