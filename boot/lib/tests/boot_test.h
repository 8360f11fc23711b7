// Shared fixture for host tests of boot code: a fresh simulated machine per test, with a boot_params
// record and helpers to give it a command line.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "boot/boot_params.h"
#include "bootlib/cmdline.h"
#include "bootlib/serial.h"
#include "sim/memory.h"
#include "sim/ports.h"

class BootTest : public ::testing::Test {
 protected:
  static constexpr uint64_t cmdline_addr = 0x20000;

  void SetUp() override {
    sim::reset();
    serial_port_base = 0;
    params = {};
    boot_params_ptr = &params;
  }
  void TearDown() override {
    boot_params_ptr = nullptr;
    sim::reset();
  }

  void set_cmdline(const std::string& line, uint64_t addr = cmdline_addr) {
    sim::place_string(addr, line);
    params.hdr.cmd_line_ptr = static_cast<uint32_t>(addr);
    params.ext_cmd_line_ptr = static_cast<uint32_t>(addr >> 32);
  }

  sim::PortBus& bus() { return sim::PortBus::instance(); }

  boot_params params;
};
