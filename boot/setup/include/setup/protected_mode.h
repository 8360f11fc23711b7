// The A20 gate and the switch to 32-bit protected mode into the loader.
#pragma once

#include <stdint.h>

// 0 when the 8042 keyboard controller can accept a byte, -1 when it never became ready or is absent.
int kbc_wait_ready();
// Not 0 when A20 is on; 0 when the test cell at linear 0x200 and its alias at 0x100200 stayed equal
// for all passes. The cell holds its old value again afterwards.
int a20_probe(uint32_t passes);
// 0 when A20 is on, -1 after all attempts failed.
int a20_enable();
// The same with other pass and attempt counts (a20_enable: 32, 0x200000, 255), so that a host test
// can walk the whole failing path.
struct a20_limits {
  uint32_t short_probe;
  uint32_t long_probe;
  int attempts;
};
int a20_enable_within(const a20_limits& limits);
// Interrupts, NMI, A20, coprocessor, interrupt controllers, descriptor tables, then the jump to
// code32_start with ESI = the linear address of setup's boot_params. Does not return.
[[noreturn]] void enter_protected_mode();
// The same with other A20 limits, so that a host test can reach the A20 failure message and halt.
[[noreturn]] void enter_protected_mode_within(const a20_limits& limits);

// Sets CR0.PE and far-jumps to the 32-bit tail, which loads the data segments, the task register and
// the stack, clears the other registers and jumps to entry.
extern "C" [[noreturn]] void pm_jump(uint32_t entry, uint32_t params_linear);

// setup_gdt: null, null, flat 32-bit code (0x10), flat data (0x18), the task state segment (0x20).
extern const uint64_t setup_gdt[5];
