// The image file's trailing checksum: the bit-reflected CRC-32 of IEEE 802.3 (polynomial 0xEDB88320),
// register preset to 0xFFFFFFFF and never inverted at the end. Without the final inversion, running the
// same register over a block followed by its own little-endian CRC leaves 0, which is how the whole
// file can be checked in one pass.
#pragma once

#include "boot/crc32.h"

namespace image {

inline constexpr uint32_t crc32_preset = boot::crc32_preset;
using boot::crc32_update;

inline uint32_t image_crc32(const uint8_t* data, size_t size) {
  return crc32_update(crc32_preset, data, size);
}

}  // namespace image
