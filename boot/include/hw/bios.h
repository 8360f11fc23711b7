// BIOS interrupt seam of setup: every BIOS service is called through bios_int_call with a register
// image. The real gate is 16-bit assembly (one self-modifying INT instruction); the host build hands
// the image to the simulated BIOS in boot/sim, which answers from the test's script and records the
// call.
#pragma once

// Offsets the gate's assembly and the record's users rely on.
#define BIOS_REGS_EDI 0
#define BIOS_REGS_ESI 4
#define BIOS_REGS_EBP 8
#define BIOS_REGS_ESP 12
#define BIOS_REGS_EBX 16
#define BIOS_REGS_EDX 20
#define BIOS_REGS_ECX 24
#define BIOS_REGS_EAX 28
#define BIOS_REGS_GS 32
#define BIOS_REGS_FS 34
#define BIOS_REGS_ES 36
#define BIOS_REGS_DS 38
#define BIOS_REGS_EFLAGS 40
#define BIOS_REGS_BYTES 44

#ifndef __ASSEMBLER__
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

static_assert(sizeof(bios_call_regs) == BIOS_REGS_BYTES);
static_assert(offsetof(bios_call_regs, edi) == BIOS_REGS_EDI);
static_assert(offsetof(bios_call_regs, esi) == BIOS_REGS_ESI);
static_assert(offsetof(bios_call_regs, ebp) == BIOS_REGS_EBP);
static_assert(offsetof(bios_call_regs, esp_slot) == BIOS_REGS_ESP);
static_assert(offsetof(bios_call_regs, ebx) == BIOS_REGS_EBX);
static_assert(offsetof(bios_call_regs, edx) == BIOS_REGS_EDX);
static_assert(offsetof(bios_call_regs, ecx) == BIOS_REGS_ECX);
static_assert(offsetof(bios_call_regs, eax) == BIOS_REGS_EAX);
static_assert(offsetof(bios_call_regs, ah) == BIOS_REGS_EAX + 1);
static_assert(offsetof(bios_call_regs, gs) == BIOS_REGS_GS);
static_assert(offsetof(bios_call_regs, fs) == BIOS_REGS_FS);
static_assert(offsetof(bios_call_regs, es) == BIOS_REGS_ES);
static_assert(offsetof(bios_call_regs, ds) == BIOS_REGS_DS);
static_assert(offsetof(bios_call_regs, eflags) == BIOS_REGS_EFLAGS);

inline constexpr uint32_t eflags_cf = 1u << 0;
inline constexpr uint32_t eflags_zf = 1u << 6;
inline constexpr uint32_t eflags_if = 1u << 9;
inline constexpr uint32_t eflags_df = 1u << 10;
inline constexpr uint32_t eflags_ac = 1u << 18;
inline constexpr uint32_t eflags_id = 1u << 21;

// Calls BIOS interrupt `vector` with the registers of `in`; stores the registers the BIOS returned
// into `out` when it is not null. Afterwards DF is clear and DS = ES = CS.
extern "C" void bios_int_call(uint8_t vector, const bios_call_regs* in, bios_call_regs* out);
#endif  // __ASSEMBLER__
