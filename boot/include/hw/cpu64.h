// Processor-control seam of the UEFI stub's hand-over: interrupts off, and the descriptor-table
// register loaded from a 10-byte LGDT operand (limit, then 64-bit base). The host build records both
// in boot/sim (sim::HandoverCpu).
#pragma once

namespace hw {

#if BOOT_HOSTED
void disable_interrupts();
void load_gdt64(const void* descriptor);
#elif BOOT_LOADER64
inline void disable_interrupts() { asm volatile("cli" : : : "memory"); }
inline void load_gdt64(const void* descriptor) {
  asm volatile("lgdtq %0" : : "m"(*static_cast<const unsigned char(*)[10]>(descriptor)) : "memory");
}
#endif

}  // namespace hw
