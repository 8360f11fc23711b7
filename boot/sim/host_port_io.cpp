// Host side of the port I/O seam (hw/port_io.h): every access goes to the simulated bus, which
// records it and answers reads.
#include "hw/port_io.h"
#include "sim/ports.h"

namespace hw {

uint8_t inb(uint16_t port) { return static_cast<uint8_t>(sim::PortBus::instance().read(port, 1)); }
void outb(uint16_t port, uint8_t value) { sim::PortBus::instance().write(port, value, 1); }
uint16_t inw(uint16_t port) { return static_cast<uint16_t>(sim::PortBus::instance().read(port, 2)); }
void outw(uint16_t port, uint16_t value) { sim::PortBus::instance().write(port, value, 2); }
uint32_t inl(uint16_t port) { return sim::PortBus::instance().read(port, 4); }
void outl(uint16_t port, uint32_t value) { sim::PortBus::instance().write(port, value, 4); }
void cpu_pause() { sim::PortBus::instance().pause(); }

}  // namespace hw
