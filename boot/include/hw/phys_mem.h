// Physical-memory seam. The loader runs identity-mapped, so a physical address is a pointer; setup
// reaches memory outside its segment through a segment register. The host build maps addresses onto
// the regions a test registered with boot/sim and fails loudly on any access outside them.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace hw {

#if BOOT_HOSTED
// Host pointer for the len bytes at addr; the whole range must lie in one simulated region.
void* phys_to_ptr(uint64_t addr, size_t len);
uint8_t phys_read8(uint64_t addr);
#elif BOOT_LOADER64
inline void* phys_to_ptr(uint64_t addr, size_t) { return reinterpret_cast<void*>(addr); }
inline uint8_t phys_read8(uint64_t addr) { return *reinterpret_cast<volatile const uint8_t*>(addr); }
#endif

// A 64 KiB window of memory that starts at a 16-byte boundary: what a real-mode segment whose base
// is that boundary reaches, at offsets 0 to 0xffff.
class MemWindow {
 public:
  explicit MemWindow(uint64_t base) : base_(base) {}
  uint64_t base() const { return base_; }
#if BOOT_SETUP16
  // Setup reads through FS loaded with base >> 4 (the caller keeps base below 1 MiB).
  uint8_t read8(uint16_t offset) const {
    uint8_t v;
    uint16_t seg = static_cast<uint16_t>(base_ >> 4);
    asm volatile("movw %w1, %%fs\n\tmovb %%fs:(%k2), %b0" : "=q"(v) : "r"(seg), "r"(static_cast<uint32_t>(offset)));
    return v;
  }
#else
  uint8_t read8(uint16_t offset) const { return phys_read8(base_ + offset); }
#endif

 private:
  uint64_t base_;
};

}  // namespace hw
