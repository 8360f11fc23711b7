// Setup's program-wide state: its boot_params record, its heap and the halt. Setup runs in real mode
// with one segment value in CS, DS, ES and SS; its pointers are offsets in that segment.
#pragma once

#include <stdint.h>

#include "boot/boot_params.h"
#include "hw/bios.h"

// How far above the heap's end setup_entry puts the stack, and how far below the stack setup_main
// ends the heap.
inline constexpr uint32_t setup_stack_above_heap = 0x200;

// Setup's own boot parameter record, in the zero-initialised data.
extern boot_params setup_boot_params;

// Halts the processor for good; interrupts stay as they were, so it halts again after each one.
[[noreturn]] void setup_halt();

// All 44 bytes 0, then the carry set (so that a service that leaves the flags alone reads as failed),
// DS and ES = the current DS, FS and GS = the current FS and GS.
void bios_regs_reset(bios_call_regs* regs);

// The bump heap over setup's segment, from the end of setup's data (the stored heap_end_ptr).
// Nothing is freed; the only release is a reset to the heap start. The heap is empty until
// setup_main sets the limit from the boot loader's heap_end_ptr.
extern "C" uint32_t setup_heap_next;
extern "C" uint32_t setup_heap_limit;
// Offset of the heap start in setup's segment.
uint32_t setup_heap_start();

inline void setup_heap_reset() { setup_heap_next = setup_heap_start(); }
inline int32_t setup_heap_room() { return static_cast<int32_t>(setup_heap_limit - setup_heap_next); }
// The limit is not tested here: every caller asks setup_heap_room first.
inline uint32_t setup_heap_alloc(uint32_t size, uint32_t align, uint32_t count) {
  uint32_t at = (setup_heap_next + align - 1) & ~(align - 1);
  setup_heap_next = at + size * count;
  return at;
}
