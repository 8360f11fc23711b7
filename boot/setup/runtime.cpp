#include "hw/cpu.h"
#include "hw/real_mode.h"
#include "setup/setup.h"

boot_params setup_boot_params;

#if BOOT_HOSTED
// The linked program keeps these two in its initialised data with the heap start as their value; the
// host tests set them from the simulated PC.
uint32_t setup_heap_next;
uint32_t setup_heap_limit;
#else
extern "C" char setup_heap_base[];
uint32_t setup_heap_start() { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(setup_heap_base)); }
#endif

void setup_halt() { hw::halt_forever(); }

void bios_regs_reset(bios_call_regs* regs) {
  auto* p = reinterpret_cast<uint8_t*>(regs);
  for (unsigned i = 0; i < sizeof *regs; ++i) p[i] = 0;
  regs->eflags = eflags_cf;
  regs->ds = regs->es = hw::read_ds();
  regs->fs = hw::read_fs();
  regs->gs = hw::read_gs();
}
