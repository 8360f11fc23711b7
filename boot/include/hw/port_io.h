// Port I/O seam. The freestanding flavours use the processor's in/out instructions; the host build
// sends every access to the simulated bus in boot/sim, which records it and answers reads.
#pragma once

#include <stdint.h>

namespace hw {

#if BOOT_HOSTED
uint8_t inb(uint16_t port);
void outb(uint16_t port, uint8_t value);
uint16_t inw(uint16_t port);
void outw(uint16_t port, uint16_t value);
uint32_t inl(uint16_t port);
void outl(uint16_t port, uint32_t value);
void cpu_pause();
#else
inline uint8_t inb(uint16_t port) {
  uint8_t v;
  asm volatile("inb %w1, %b0" : "=a"(v) : "Nd"(port));
  return v;
}
inline void outb(uint16_t port, uint8_t value) { asm volatile("outb %b0, %w1" : : "a"(value), "Nd"(port)); }
inline uint16_t inw(uint16_t port) {
  uint16_t v;
  asm volatile("inw %w1, %w0" : "=a"(v) : "Nd"(port));
  return v;
}
inline void outw(uint16_t port, uint16_t value) { asm volatile("outw %w0, %w1" : : "a"(value), "Nd"(port)); }
inline uint32_t inl(uint16_t port) {
  uint32_t v;
  asm volatile("inl %w1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
inline void outl(uint16_t port, uint32_t value) { asm volatile("outl %0, %w1" : : "a"(value), "Nd"(port)); }
// The spin-wait hint for polling loops.
inline void cpu_pause() { asm volatile("pause"); }
#endif

}  // namespace hw
