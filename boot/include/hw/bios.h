// BIOS interrupt seam of setup: every BIOS service is called through bios_int_call with a register
// image. The real gate is 16-bit assembly (one self-modifying INT instruction); the host build hands
// the image to the simulated BIOS in boot/sim, which answers from the test's script and records the
// call.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The register image: eleven 4-byte slots in the order PUSHAD leaves the general registers, then the
// segment registers and EFLAGS. Each general slot is little-endian, so its first byte is the low
// 8-bit register, its second the high one and its first two bytes the 16-bit register.
struct __attribute__((packed)) bios_call_regs {
  union {
    uint32_t edi;
    uint16_t di;
  };
  union {
    uint32_t esi;
    uint16_t si;
  };
  union {
    uint32_t ebp;
    uint16_t bp;
  };
  uint32_t esp_slot;  // ignored when loading; the value stored after a call has no use
  union {
    uint32_t ebx;
    uint16_t bx;
    struct {
      uint8_t bl, bh;
    };
  };
  union {
    uint32_t edx;
    uint16_t dx;
    struct {
      uint8_t dl, dh;
    };
  };
  union {
    uint32_t ecx;
    uint16_t cx;
    struct {
      uint8_t cl, ch;
    };
  };
  union {
    uint32_t eax;
    uint16_t ax;
    struct {
      uint8_t al, ah;
    };
  };
  uint16_t gs, fs;
  uint16_t es, ds;
  uint32_t eflags;
};

static_assert(sizeof(bios_call_regs) == 44);
static_assert(offsetof(bios_call_regs, edi) == 0);
static_assert(offsetof(bios_call_regs, esi) == 4);
static_assert(offsetof(bios_call_regs, ebp) == 8);
static_assert(offsetof(bios_call_regs, esp_slot) == 12);
static_assert(offsetof(bios_call_regs, ebx) == 16);
static_assert(offsetof(bios_call_regs, edx) == 20);
static_assert(offsetof(bios_call_regs, ecx) == 24);
static_assert(offsetof(bios_call_regs, eax) == 28);
static_assert(offsetof(bios_call_regs, ah) == 29);
static_assert(offsetof(bios_call_regs, gs) == 32);
static_assert(offsetof(bios_call_regs, fs) == 34);
static_assert(offsetof(bios_call_regs, es) == 36);
static_assert(offsetof(bios_call_regs, ds) == 38);
static_assert(offsetof(bios_call_regs, eflags) == 40);

inline constexpr uint32_t eflags_cf = 1u << 0;
inline constexpr uint32_t eflags_zf = 1u << 6;
inline constexpr uint32_t eflags_if = 1u << 9;
inline constexpr uint32_t eflags_df = 1u << 10;
inline constexpr uint32_t eflags_ac = 1u << 18;
inline constexpr uint32_t eflags_id = 1u << 21;

// Calls BIOS interrupt `vector` with the registers of `in`; stores the registers the BIOS returned
// into `out` when it is not null. Afterwards DF is clear and DS = ES = CS.
extern "C" void bios_int_call(uint8_t vector, const bios_call_regs* in, bios_call_regs* out);
