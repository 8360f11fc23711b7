// Setup's memory routines for the host tests: the same order of units as the 16-bit assembly, with
// the FS segment and the memory behind it taken from the simulated PC.
#include "bootlib/string.h"
#include "hw/real_mode.h"
#include "sim/pc.h"

namespace boot {
BOOTLIB_BUILD_BEGIN

void* memcpy(void* dst, const void* src, size_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  auto* s = static_cast<const uint8_t*>(src);
  size_t i = 0;
  for (; i + 4 <= n; i += 4)
    for (int k = 0; k < 4; ++k) d[i + k] = s[i + k];
  for (; i < n; ++i) d[i] = s[i];
  return dst;
}

void* memset(void* dst, int value, size_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(value);
  return dst;
}

void* copy_from_fs_seg(void* dst, uint32_t src_offset, size_t n) {
  if (n == 0) return dst;
  return memcpy(dst, sim::Pc::current().resolve(hw::read_fs(), src_offset & 0xffff, n), n);
}

void copy_to_fs_seg(uint32_t dst_offset, const void* src, size_t n) {
  if (n == 0) return;
  memcpy(sim::Pc::current().resolve(hw::read_fs(), dst_offset & 0xffff, n), src, n);
}

BOOTLIB_BUILD_END
}  // namespace boot
