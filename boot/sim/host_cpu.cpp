// Host side of the processor-control seam (hw/cpu.h): the halt returns to the test's sim::expect_halt,
// and CPUID, the model-specific registers, CR0, EFLAGS and the x87 test are answered by the processor
// model of the current sim::Pc.
#include "hw/cpu.h"
#include "sim/memory.h"
#include "sim/pc.h"

namespace hw {

void halt_forever() { sim::halt(); }

cpuid_result cpuid(uint32_t leaf) { return sim::Pc::current().cpu().run_cpuid(leaf); }

uint64_t rdmsr(uint32_t msr) {
  sim::Cpu& c = sim::Pc::current().cpu();
  auto it = c.msrs.find(msr);
  if (it == c.msrs.end()) {
    c.unknown_msr_reads.push_back(msr);
    return 0;
  }
  return it->second;
}

void wrmsr(uint32_t msr, uint64_t value) {
  sim::Cpu& c = sim::Pc::current().cpu();
  c.msrs[msr] = value;
  c.msr_writes.push_back({msr, value});
  if (c.on_msr_write) c.on_msr_write(msr, value);
}

uint32_t read_cr0() { return sim::Pc::current().cpu().cr0; }
void write_cr0(uint32_t value) { sim::Pc::current().cpu().cr0 = value; }

uint32_t read_eflags() { return sim::Pc::current().cpu().eflags; }

void write_eflags(uint32_t value) {
  sim::Cpu& c = sim::Pc::current().cpu();
  uint32_t fixed = 0;
  if (!c.has_cpuid) fixed |= eflags_id;
  if (!c.has_alignment_check) fixed |= eflags_ac;
  c.eflags = (value & ~fixed) | (c.eflags & fixed) | 0x2;
}

void x87_init_and_store(uint16_t* status, uint16_t* control) {
  sim::Cpu& c = sim::Pc::current().cpu();
  if (c.cr0 & 0xc) sim::die("FNINIT with CR0.EM or CR0.TS set would fault");
  if (c.has_fpu) {
    *status = 0;
    *control = 0x037f;
  }
}

}  // namespace hw
