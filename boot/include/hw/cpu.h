// Processor-control seam: halting for good, and (for setup's CPU check and mode switch) CPUID, model-
// specific registers, CR0, EFLAGS and the x87 presence test. The host build returns control to the
// test that set up sim::expect_halt instead of stopping, and answers the rest from the simulated
// processor in boot/sim.
#pragma once

#include <stdint.h>

namespace hw {

struct cpuid_result {
  uint32_t eax, ebx, ecx, edx;
};

#if BOOT_HOSTED
[[noreturn]] void halt_forever();
cpuid_result cpuid(uint32_t leaf);
uint64_t rdmsr(uint32_t msr);
void wrmsr(uint32_t msr, uint64_t value);
uint32_t read_cr0();
void write_cr0(uint32_t value);
uint32_t read_eflags();
void write_eflags(uint32_t value);
// FNINIT, then FNSTSW and FNSTCW into the two cells (which the caller presets).
void x87_init_and_store(uint16_t* status, uint16_t* control);
#else
[[noreturn]] inline void halt_forever() {
  for (;;) asm volatile("hlt");
}
#endif

#if BOOT_SETUP16
inline cpuid_result cpuid(uint32_t leaf) {
  cpuid_result r;
  asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(0));
  return r;
}
inline uint64_t rdmsr(uint32_t msr) {
  uint32_t lo, hi;
  asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
  return static_cast<uint64_t>(hi) << 32 | lo;
}
inline void wrmsr(uint32_t msr, uint64_t value) {
  asm volatile("wrmsr" : : "c"(msr), "a"(static_cast<uint32_t>(value)), "d"(static_cast<uint32_t>(value >> 32)) : "memory");
}
inline uint32_t read_cr0() {
  uint32_t v;
  asm volatile("movl %%cr0, %0" : "=r"(v));
  return v;
}
inline void write_cr0(uint32_t value) { asm volatile("movl %0, %%cr0" : : "r"(value) : "memory"); }
inline uint32_t read_eflags() {
  uint32_t v;
  asm volatile("pushfl\n\tpopl %0" : "=rm"(v));
  return v;
}
inline void write_eflags(uint32_t value) { asm volatile("pushl %0\n\tpopfl" : : "rm"(value) : "memory", "cc"); }
inline void x87_init_and_store(uint16_t* status, uint16_t* control) {
  asm volatile("fninit\n\tfnstsw %0\n\tfnstcw %1" : "+m"(*status), "+m"(*control));
}
#endif

}  // namespace hw
