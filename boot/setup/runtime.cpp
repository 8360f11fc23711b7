// Setup's runtime: its boot_params record, the heap start, the halt and the reset of a BIOS register
// image.
#include "boot/link_words.h"
#include "hw/cpu.h"
#include "hw/real_mode.h"
#include "setup/setup.h"

boot_params setup_boot_params;

uint32_t setup_heap_start() { return setup_heap_base_offset(); }

void setup_halt() { hw::halt_forever(); }

void bios_regs_reset(bios_call_regs* regs) {
  auto* p = reinterpret_cast<uint8_t*>(regs);
  for (unsigned i = 0; i < sizeof *regs; ++i) p[i] = 0;
  regs->eflags = eflags_cf;
  regs->ds = regs->es = hw::read_ds();
  regs->fs = hw::read_fs();
  regs->gs = hw::read_gs();
}
