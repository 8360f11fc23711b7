// The loader's build and setup's build of the command-line lookups and the serial-console set-up
// give the same answers on the same command lines below 1 MiB; setup alone leaves a line above it
// unread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "both_builds.h"
#include "sim/memory.h"
#include "sim/ports.h"

namespace {

// Twelve lines spaced 0x100 apart from here end with one at 0x9fb00, below the 1 MiB limit on what
// setup reads.
constexpr uint64_t line_addr = 0x9f000;

// Each build has its own boot_params_ptr and serial_port_base, so the fixture keeps two records
// and gives both the same command-line address; a difference in answers then comes from the builds
// and not from their input.
class BuildsAgree : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::reset();
    loader_params = {};
    setup_params = {};
    loader_build::boot_params_ptr = &loader_params;
    setup_build::boot_params_ptr = &setup_params;
    loader_build::serial_port_base = setup_build::serial_port_base = 0;
  }
  void TearDown() override {
    // The records are members of the fixture, so the pointers must not outlive it.
    loader_build::boot_params_ptr = setup_build::boot_params_ptr = nullptr;
    sim::reset();
  }
  void place(const std::string& line, uint64_t addr) {
    sim::place_string(addr, line);
    loader_params.hdr.cmd_line_ptr = setup_params.hdr.cmd_line_ptr = static_cast<uint32_t>(addr);
    loader_params.ext_cmd_line_ptr = setup_params.ext_cmd_line_ptr = static_cast<uint32_t>(addr >> 32);
  }
  boot_params loader_params, setup_params;
};

const char* const names[] = {"earlyprintk", "console", "edd", "quiet", "debug", "forcepae", "a", ""};

// The forcepae literal is split after \x01 because a hex escape takes every hex digit that
// follows, and the d, e and b of debug would join it.
const char* const lines[] = {
    "",
    "quiet",
    "debug quiet edd=skipmbr",
    "edd=off edd=on",
    "earlyprintk=ttyS1,115200 console=uart,io,0x3f8,9600",
    "console=uart8250,io,0x2f8,38400n8 quiet",
    "earlyprintk=serial,0x3f8,57600",
    "\tforcepae\x01" "debug=1 debug",
    "a=b=c a= a",
    "quietly quiet=0 xquiet",
    "edd=verylongvaluethatdoesnotfit",
    "console=uart,io,0,115200 earlyprintk=vga",
};

TEST_F(BuildsAgree, LookupsOnTheSameLines) {
  uint64_t at = line_addr;
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    place(line, at);
    for (const char* name : names) {
      SCOPED_TRACE(name);
      for (int32_t size : {0, 1, 4, 8, 64}) {
        // The extra byte gives size 0 a real buffer and, as the whole vectors are compared, shows
        // a write one past size if one build makes it and the other does not.
        std::vector<char> a(static_cast<size_t>(size) + 1, 'x'), b(static_cast<size_t>(size) + 1, 'x');
        EXPECT_EQ(loader_build::cmdline_get_value_at(at, name, a.data(), size),
                  setup_build::cmdline_get_value_at(at, name, b.data(), size));
        EXPECT_EQ(a, b);
        EXPECT_EQ(loader_build::cmdline_get_value(name, a.data(), size), setup_build::cmdline_get_value(name, b.data(), size));
        EXPECT_EQ(a, b);
      }
      EXPECT_EQ(loader_build::cmdline_has_flag_at(at, name), setup_build::cmdline_has_flag_at(at, name));
      EXPECT_EQ(loader_build::cmdline_has_flag(name), setup_build::cmdline_has_flag(name));
    }
    // Memory is reset once per test, so each line gets an address of its own.
    at += 0x100;
  }
}

TEST_F(BuildsAgree, ConsoleOptionsProgramTheSamePort) {
  sim::Uart16550 com1(0x3f8), com2(0x2f8);
  uint64_t at = line_addr;
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    place(line, at);
    at += 0x100;
    auto& bus = sim::PortBus::instance();
    loader_build::serial_port_base = setup_build::serial_port_base = 0;
    bus.clear_trace();
    loader_build::parse_console_options();
    // Copied before the trace is cleared for setup's run.
    auto loader_trace = bus.trace();
    bus.clear_trace();
    setup_build::parse_console_options();
    EXPECT_EQ(loader_trace, bus.trace());
    EXPECT_EQ(loader_build::serial_port_base, setup_build::serial_port_base);
  }
}

TEST_F(BuildsAgree, SetupLeavesALineAboveOneMiBUnreadAndTakesNoExtendedPointer) {
  sim::Uart16550 com2(0x2f8);
  place("earlyprintk=ttyS1,115200 debug", 0x100000);
  EXPECT_GT(loader_build::cmdline_has_flag("debug"), 0);
  EXPECT_EQ(setup_build::cmdline_has_flag("debug"), -1);
  // Setup runs first, while the trace is still empty; the loader's run programs the UART and would
  // fill it.
  setup_build::parse_console_options();
  EXPECT_EQ(setup_build::serial_port_base, 0u);
  EXPECT_TRUE(sim::PortBus::instance().trace().empty());
  loader_build::parse_console_options();
  EXPECT_EQ(loader_build::serial_port_base, 0x2f8u);

  // a line whose address needs ext_cmd_line_ptr: setup takes cmd_line_ptr alone
  sim::place_string(0x100000000ull + 0x9e000, "debug");
  // The two halves give the loader 0x10009e000, where it finds debug; setup reads 0x9e000, which
  // holds quiet. Its 0 for debug means a line was read without the word, while -1 means no line
  // was read.
  loader_params.hdr.cmd_line_ptr = setup_params.hdr.cmd_line_ptr = 0x9e000;
  loader_params.ext_cmd_line_ptr = setup_params.ext_cmd_line_ptr = 1;
  sim::place_string(0x9e000, "quiet");
  EXPECT_GT(loader_build::cmdline_has_flag("debug"), 0);
  EXPECT_EQ(setup_build::cmdline_has_flag("debug"), 0);
  EXPECT_GT(setup_build::cmdline_has_flag("quiet"), 0);

  loader_params.hdr.cmd_line_ptr = setup_params.hdr.cmd_line_ptr = 0;
  loader_params.ext_cmd_line_ptr = setup_params.ext_cmd_line_ptr = 0;
  EXPECT_EQ(setup_build::cmdline_has_flag("quiet"), -1);
}

}  // namespace
