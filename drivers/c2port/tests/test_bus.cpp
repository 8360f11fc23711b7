/*
 * Passes the port core's line callbacks on to a simulated C2 device and records how they were
 * made. Each static callback finds its TestBus through the port's bus_ops, counts and possibly
 * logs the call, then moves the device's line. set_access moves no line; it sets the flag against
 * which later line calls are judged.
 */
#include "test_bus.h"

#include <algorithm>
#include <cstddef>
#include <type_traits>

#include "kp_host/model.h"

namespace c2test {

TestBus::TestBus(u16 block_size, u16 blocks_num)
    // A device has no more flash than 16-bit addresses reach, whatever the bus driver declares.
    : device_(std::min<size_t>(static_cast<size_t>(block_size) * blocks_num, 65536)) {
  static_assert(std::is_standard_layout_v<Links>);
  links_.ops = c2port_bus_ops{block_size, blocks_num, &set_access, &set_c2d_direction,
                              &get_c2d,   &set_c2d,   &set_c2ck};
  links_.bus = this;
  // Whole microseconds, rounded down: 1999 ns of accumulated delay reads as 1.
  device_.set_clock([] { return kp::host::delayed_nanoseconds() / 1000; });
  device_.set_irq_probe([] { return !kp::host::local_irqs_enabled(); });
}

// The cast holds because ops is the first member of Links, so bus_ops must point at the record
// from ops(), not at a copy.
TestBus& TestBus::of(c2port_device* dev) { return *reinterpret_cast<Links*>(dev->bus_ops)->bus; }

void TestBus::note(c2port_device* dev, const char* callback, int value) {
  callbacks_++;
  // Nothing counts as foreign until set_port has been called.
  if (port_ && dev != port_) foreign_ports_++;
  if (logging_ && callback) calls_.push_back({callback, value});
}

void TestBus::line(c2port_device* dev, const char* callback, int value) {
  note(dev, callback, value);
  if (!access_) lines_without_access_++;
}

void TestBus::park_clock(c2port_device* dev) { note(dev, "set_c2ck", 1); }

void TestBus::set_access(c2port_device* dev, int status) {
  TestBus& bus = of(dev);
  bus.note(dev, "set_access", status);
  bus.access_ = status != 0;
}

void TestBus::set_c2d_direction(c2port_device* dev, int released) {
  TestBus& bus = of(dev);
  bus.line(dev, "set_c2d_direction", released);
  bus.device_.set_c2d_direction(released);
}

int TestBus::get_c2d(c2port_device* dev) {
  TestBus& bus = of(dev);
  // The null name keeps reads out of the log while they are still counted.
  bus.line(dev, nullptr, 0);
  return bus.device_.get_c2d();
}

void TestBus::set_c2d(c2port_device* dev, int level) {
  TestBus& bus = of(dev);
  bus.line(dev, "set_c2d", level);
  bus.device_.set_c2d(level);
}

void TestBus::set_c2ck(c2port_device* dev, int level) {
  TestBus& bus = of(dev);
  // Parking the clock high before access is switched on moves nothing the device could see.
  if (level == 1 && !bus.access_) {
    bus.park_clock(dev);
  } else {
    bus.line(dev, "set_c2ck", level);
  }
  bus.device_.set_c2ck(level);
}

}  // namespace c2test
