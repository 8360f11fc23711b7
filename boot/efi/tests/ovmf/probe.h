// The record probe_firmware_call (app_entry.S) fills: the call to make and what came back. The
// assembly takes its offsets from probe_constants.cpp, generated at build time.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct probe {
  uint64_t entry;
  uint64_t args[6];
  uint64_t result;
  uint64_t cr0_after;
  uint64_t pad;
  uint8_t xmm_in[96];   // xmm0-xmm5 before the call
  uint8_t xmm_out[96];  // and after it
};
static_assert(offsetof(probe, args) == 0x08 && offsetof(probe, result) == 0x38);
static_assert(offsetof(probe, cr0_after) == 0x40 && offsetof(probe, xmm_in) == 0x50);
static_assert(offsetof(probe, xmm_out) == 0xb0);

extern "C" void probe_firmware_call(probe* p);
