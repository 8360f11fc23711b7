// Real-mode segment seam of setup: the segment registers, far accesses outside setup's own segment
// (the interrupt vector table and its alias above 1 MiB, BIOS tables) and the offsets by which a BIOS
// service reaches setup's own data. Setup runs with CS = DS = ES = SS, so an object's offset is its
// pointer value. The host build keeps the segment registers in boot/sim, maps far accesses onto
// simulated memory (with the A20 alias) and gives setup's objects offsets that the simulated BIOS
// resolves back to them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "hw/pc_ports.h"
#include "hw/port_io.h"

namespace hw {

#if BOOT_HOSTED
uint16_t read_ds();
uint16_t read_fs();
uint16_t read_gs();
void write_fs(uint16_t segment);
uint32_t read_esp();
uint32_t far_read32(uint16_t segment, uint16_t offset);
void far_write32(uint16_t segment, uint16_t offset, uint32_t value);
// Offset in setup's segment of an object of setup's (a variable or a stack record).
uint16_t data_offset(const void* object);
// Setup's own memory at an offset of its segment (the heap, the sector buffer).
void* data_pointer(uint32_t offset, size_t len);
// Interrupts off.
void cli();
// LIDT / LGDT with 32-bit operand size from a 6-byte pointer (limit, then base).
void load_idt(const void* pointer);
void load_gdt(const void* pointer);
// A far call to segment:offset (the boot loader's realmode_swtch routine).
void far_call(uint16_t segment, uint16_t offset);
#elif BOOT_SETUP16
#define BOOT_SEGMENT_READER(name, reg)                       \
  inline uint16_t name() {                                   \
    uint16_t v;                                              \
    asm volatile("movw %%" reg ", %0" : "=rm"(v));           \
    return v;                                                \
  }
BOOT_SEGMENT_READER(read_ds, "ds")
BOOT_SEGMENT_READER(read_fs, "fs")
BOOT_SEGMENT_READER(read_gs, "gs")
#undef BOOT_SEGMENT_READER
inline void write_fs(uint16_t segment) { asm volatile("movw %0, %%fs" : : "rm"(segment) : "memory"); }
inline uint32_t read_esp() {
  uint32_t v;
  asm volatile("movl %%esp, %0" : "=rm"(v));
  return v;
}
// Through GS, which no other setup code uses.
inline uint32_t far_read32(uint16_t segment, uint16_t offset) {
  uint32_t v;
  asm volatile("movw %w1, %%gs\n\tmovl %%gs:(%k2), %0" : "=r"(v) : "r"(segment), "r"(static_cast<uint32_t>(offset)) : "memory");
  return v;
}
inline void far_write32(uint16_t segment, uint16_t offset, uint32_t value) {
  asm volatile("movw %w0, %%gs\n\tmovl %2, %%gs:(%k1)" : : "r"(segment), "r"(static_cast<uint32_t>(offset)), "r"(value) : "memory");
}
inline uint16_t data_offset(const void* object) { return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(object)); }
inline void* data_pointer(uint32_t offset, size_t) { return reinterpret_cast<void*>(static_cast<uintptr_t>(offset)); }
inline void cli() { asm volatile("cli" : : : "memory"); }
inline void load_idt(const void* pointer) { asm volatile("lidtl %0" : : "m"(*static_cast<const uint8_t(*)[6]>(pointer))); }
inline void load_gdt(const void* pointer) { asm volatile("lgdtl %0" : : "m"(*static_cast<const uint8_t(*)[6]>(pointer))); }
extern "C" void far_call_hook(uint32_t segment_offset);  // gate.S: offset in the low half
inline void far_call(uint16_t segment, uint16_t offset) { far_call_hook(static_cast<uint32_t>(segment) << 16 | offset); }
#endif

// The delay of the PC: a write to an unused port.
inline void io_delay() { outb(pc_ports::io_delay, 0); }

}  // namespace hw
