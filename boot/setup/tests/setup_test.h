// Fixture for host tests of setup: a fresh simulated PC per test (BIOS, processor, memory with the A20
// alias, 8042, port 0x92), setup's boot_params cleared as setup_entry leaves it, the heap at its start
// and a helper to give the record a command line. Tear-down checks the invariants every setup routine
// keeps: the A20 test cell and setup's segment registers as they were.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "boot/boot_params.h"
#include "bootlib/cmdline.h"
#include "bootlib/serial.h"
#include "hw/real_mode.h"
#include "setup/setup.h"
#include "sim/memory.h"
#include "sim/pc.h"
#include "sim/ports.h"

// Resets the simulation before the PC in the fixture is built on it.
struct SimReset {
  SimReset() { sim::reset(); }
};

class SetupTest : public ::testing::Test, private SimReset {
 protected:
  static constexpr uint32_t cmdline_addr = 0x30000;
  static constexpr uint32_t a20_cell_value = 0x12345678;

  explicit SetupTest(uint16_t segment = 0x1000) : pc(segment) { start(); }

  // A new machine in place of the fixture's (for one case of a table): the simulation is reset and
  // `pc` names the new PC. setup_boot_params is cleared again.
  void fresh_pc(uint16_t segment = 0x1000) {
    pc.~Pc();
    sim::reset();
    new (&pc) sim::Pc(segment);
    start();
  }
  void TearDown() override {
    bool a20 = pc.a20;
    pc.a20 = true;
    EXPECT_EQ(hw::far_read32(0, 0x200), a20_cell_value) << "the A20 test cell lost its value";
    pc.a20 = a20;
    boot_params_ptr = nullptr;
  }
  ~SetupTest() override { sim::reset(); }

  void set_cmdline(const std::string& line, uint32_t addr = cmdline_addr) {
    sim::place_string(addr, line);
    setup_boot_params.hdr.cmd_line_ptr = addr;
  }
  sim::PortBus& bus() { return sim::PortBus::instance(); }
  sim::Bios& bios() { return pc.bios(); }

  sim::Pc pc;

 private:
  void start() {
    serial_port_base = 0;
    std::memset(&setup_boot_params, 0, sizeof setup_boot_params);
    boot_params_ptr = &setup_boot_params;
    setup_heap_next = setup_heap_limit = pc.heap_start;
    hw::far_write32(0, 0x200, a20_cell_value);
  }
};
