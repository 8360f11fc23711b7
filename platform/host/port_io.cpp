// Port accesses of the host model, routed to the simulated device that claims the port.
#include <map>
#include <mutex>

#include "kp/port_io.h"
#include "kp_host/devices.h"
#include "kp_host/model.h"

namespace {
struct PortRange {
  unsigned count;
  std::function<std::uint8_t(unsigned long)> read;
  std::function<void(unsigned long, std::uint8_t)> write;
};
std::mutex ports_mutex;
std::map<unsigned long, PortRange> ports;

// A copy of the claiming device, so that the device runs without the table's mutex held (it may
// raise an interrupt whose handler accesses ports again).
bool find(unsigned long port, PortRange& out) {
  std::lock_guard<std::mutex> g(ports_mutex);
  auto it = ports.upper_bound(port);
  if (it == ports.begin()) return false;
  --it;
  if (port - it->first >= it->second.count) return false;
  out = it->second;
  return true;
}
}  // namespace

namespace kp::host {
void attach_ports(unsigned long base, unsigned count, std::function<std::uint8_t(unsigned long)> read,
                  std::function<void(unsigned long, std::uint8_t)> write) {
  std::lock_guard<std::mutex> g(ports_mutex);
  ports[base] = PortRange{count, std::move(read), std::move(write)};
}

void detach_ports(unsigned long base) {
  std::lock_guard<std::mutex> g(ports_mutex);
  ports.erase(base);
}
}  // namespace kp::host

extern "C" {
u8 inb(unsigned long port) {
  PortRange dev;
  if (!find(port, dev)) {
    kp::host::report_misuse("inb from a port no device claims");
    return 0xff;
  }
  return dev.read(port);
}

void outb(u8 value, unsigned long port) {
  PortRange dev;
  if (!find(port, dev)) {
    kp::host::report_misuse("outb to a port no device claims");
    return;
  }
  dev.write(port, value);
}
}
