// Host model: simulated devices behind the port and interrupt-line services.
#pragma once

#include <cstdint>
#include <functional>

#include "kp/irq.h"

namespace kp::host {

// --- ports -------------------------------------------------------------------------------------
// Ports base .. base + count - 1 reach the given device. An access to a port no device claims is
// reported as misuse and reads 0xff, like an empty bus.
void attach_ports(unsigned long base, unsigned count, std::function<std::uint8_t(unsigned long)> read,
                  std::function<void(unsigned long, std::uint8_t)> write);
void detach_ports(unsigned long base);

// --- interrupt lines ---------------------------------------------------------------------------
// What request_irq would record for a line: its handler and the cookie it is called with.
void set_irq_handler(unsigned line, irq_handler_t handler, void* cookie);
void clear_irq_handler(unsigned line);
// The device raises the line, from any thread (each thread stands for a processor). The handler
// runs at once on the calling thread when the line is enabled, not already being served and the
// thread's local interrupts are on; otherwise the interrupt stays pending and is delivered when
// the line is enabled again, when the running handler returns, or by deliver_pending_irq().
void raise_irq(unsigned line);
void deliver_pending_irq(unsigned line);
bool irq_pending(unsigned line);
int irq_disable_depth(unsigned line);
unsigned irq_handler_runs(unsigned line);
// The threads blocked in disable_irq(line), waiting for the line's handler to return.
unsigned irq_disable_waiters(unsigned line);
// Forgets every line (handlers, depths, pending interrupts).
void reset_irq_lines();

}  // namespace kp::host
