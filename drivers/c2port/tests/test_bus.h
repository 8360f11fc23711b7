// A C2 bus driver for the host tests: its five line callbacks move the lines of a simulated C2
// device, and it keeps a log of the callbacks the core made.
#pragma once

#include <string>
#include <vector>

#include "c2_sim_device.h"
#include "c2port.h"

namespace c2test {

struct BusCall {
  std::string callback;  // "set_access", "set_c2d_direction", "set_c2d", "set_c2ck"
  int value;
  bool operator==(const BusCall&) const = default;
};

class TestBus {
 public:
  TestBus(u16 block_size, u16 blocks_num);
  TestBus(const TestBus&) = delete;
  TestBus& operator=(const TestBus&) = delete;

  // The record handed to c2port_device_register; a test may clear callbacks in it.
  c2port_bus_ops* ops() { return &links_.ops; }
  c2sim::Device& device() { return device_; }

  // Callbacks other than get_c2d, in order, while logging is on.
  std::vector<BusCall>& calls() { return calls_; }
  void log_calls(bool on) { logging_ = on; }
  // Every callback made (get_c2d included), logged or not.
  unsigned long callbacks() const { return callbacks_; }
  void clear_counts() { callbacks_ = 0; }
  // Callbacks that came for a port record other than the one registration returned.
  unsigned foreign_ports() const { return foreign_ports_; }
  void set_port(c2port_device* port) { port_ = port; }
  // Line callbacks made while the bus driver had not been given access to the lines (driving the
  // clock high does not count).
  unsigned lines_without_access() const { return lines_without_access_; }

 private:
  // Standard layout, so that the callbacks get from the port's bus_ops back to the bus.
  struct Links {
    c2port_bus_ops ops;
    TestBus* bus;
  };
  static TestBus& of(c2port_device* dev);
  void note(c2port_device* dev, const char* callback, int value);
  void line(c2port_device* dev, const char* callback, int value);
  void park_clock(c2port_device* dev);

  static void set_access(c2port_device* dev, int status);
  static void set_c2d_direction(c2port_device* dev, int released);
  static int get_c2d(c2port_device* dev);
  static void set_c2d(c2port_device* dev, int level);
  static void set_c2ck(c2port_device* dev, int level);

  Links links_;
  c2sim::Device device_;
  c2port_device* port_ = nullptr;
  bool logging_ = true;
  std::vector<BusCall> calls_;
  unsigned long callbacks_ = 0;
  unsigned foreign_ports_ = 0;
  bool access_ = false;
  unsigned lines_without_access_ = 0;
};

}  // namespace c2test
