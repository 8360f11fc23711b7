// CRC-32 (IEEE 802.3 polynomial) in its bit-reflected form, and bit reversal.
#pragma once

#include "types.h"

KP_EXTERN_C_BEGIN
// CRC of `count` bytes continued from `seed`, least significant bit first, with no final inversion.
u32 crc32_le(u32 seed, const unsigned char* bytes, size_t count);
// The 32 bits of `word` in reverse order.
u32 bitrev32(u32 word);
KP_EXTERN_C_END
