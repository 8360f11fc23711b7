// Single-byte port input and output. On the machine these are the processor's in and out
// instructions; the host model routes each access to the simulated device that claims the port.
#pragma once

#include "types.h"

#if KP_HOSTED
KP_EXTERN_C_BEGIN
u8 inb(unsigned long port);
void outb(u8 value, unsigned long port);
KP_EXTERN_C_END
#else
static inline u8 inb(unsigned long port) {
  u8 value;
  __asm__ volatile("inb %w1, %b0" : "=a"(value) : "Nd"((u16)port));
  return value;
}
static inline void outb(u8 value, unsigned long port) {
  __asm__ volatile("outb %b0, %w1" : : "a"(value), "Nd"((u16)port));
}
#endif
