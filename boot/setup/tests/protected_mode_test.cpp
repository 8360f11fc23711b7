/*
 * Runs the switch to protected mode and its A20 helpers on the simulated PC and checks what they
 * did to the machine: ports, BIOS calls, teletype text, descriptor table pointers and the final
 * jump. A20 tests set which of the three ways of opening the line work, then count how often each
 * was used. Routines that end in a halt or a jump run inside sim::expect_halt, and the state they
 * leave in pc is read afterwards. Traces and call lists only grow, so a table case first clears
 * them or takes a new PC.
 */
#include <algorithm>
#include <iterator>

#include "boot/gdt.h"
#include "boot/layout.h"

#include "setup/protected_mode.h"
#include "setup_test.h"

namespace {

using sim::PortAccess;
using sim::rd;
using sim::wr;

class ProtectedMode : public SetupTest {
 protected:
  // The port traffic other than the delay writes to port 0x80.
  std::vector<PortAccess> traffic() const {
    std::vector<PortAccess> v;
    for (const auto& a : sim::PortBus::instance().trace())
      if (a.port != 0x80) v.push_back(a);
    return v;
  }
  // The trace of a port holds reads too, so only writes are counted; a read of 0x92 before its
  // update does not add to the total.
  size_t writes_to(uint16_t port) const {
    auto t = sim::PortBus::instance().trace_of(port, 1);
    return static_cast<size_t>(std::count_if(t.begin(), t.end(), [](const PortAccess& a) { return a.kind == PortAccess::write; }));
  }
};

TEST_F(ProtectedMode, ProbeSeesTheAliasAndRestoresTheCell) {
  // The PC starts with A20 closed, so this probe uses up all 32 passes; the second, with the line
  // open, succeeds on its first pass.
  EXPECT_EQ(a20_probe(32), 0);
  pc.a20 = true;
  EXPECT_EQ(a20_probe(32), 1);
  EXPECT_EQ(bus().trace_of(0x80, 1).size(), 33u);  // 32 passes, then one
}

// The wait has two ways of giving up: a missing controller ends it after 32 accesses to port 0x64,
// one that stays busy only after 100000. The trace is cleared between the parts because these are
// exact counts.
TEST_F(ProtectedMode, KbcWaitCases) {
  pc.kbc.pending_output = 2;
  EXPECT_EQ(kbc_wait_ready(), 0);
  EXPECT_EQ(pc.kbc.pending_output, 0) << "bytes in the output buffer are read and dropped";
  EXPECT_EQ(bus().trace_of(0x60, 1).size(), 2u);

  bus().clear_trace();
  pc.kbc.mode = sim::Kbc8042::Mode::absent;
  EXPECT_EQ(kbc_wait_ready(), -1);
  EXPECT_EQ(bus().trace_of(0x64, 1).size(), 32u);

  bus().clear_trace();
  pc.kbc.mode = sim::Kbc8042::Mode::stuck;
  EXPECT_EQ(kbc_wait_ready(), -1);
  EXPECT_EQ(bus().trace_of(0x64, 1).size(), 100000u);
}

// One machine and what a20_enable should do with it: the first group of fields says which methods
// work, the second how often each was used. An empty kbc_commands means that the 8042 received no
// command.
struct A20Case {
  const char* name;
  bool already_on;
  bool bios_works;
  sim::Kbc8042::Mode kbc;
  bool kbc_gate_works;
  bool port92_works;
  int result;
  size_t bios_calls;
  std::vector<uint8_t> kbc_commands;
  size_t port92_writes;
};

// The rows follow the order of the attempts: probe, BIOS, 8042, port 0x92. Each row disables one
// more method, and the counts show that a method is tried only after those before it failed. All
// succeed within the first attempt, so the BIOS is called at most once.
TEST_F(ProtectedMode, A20Methods) {
  using M = sim::Kbc8042::Mode;
  const A20Case cases[] = {
      {"already on: no BIOS call, no port but the delay", true, true, M::answers, true, true, 0, 0, {}, 0},
      {"the BIOS turns it on: the controller is not touched", false, true, M::answers, true, true, 0, 1, {}, 0},
      {"the 8042 turns it on", false, false, M::answers, true, true, 0, 1, {0xd1, 0xff}, 0},
      {"no 8042: BIOS, then port 0x92", false, false, M::absent, true, true, 0, 1, {}, 1},
      {"8042 answers but its gate does nothing: port 0x92", false, false, M::answers, false, true, 0, 1, {0xd1, 0xff}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bus().clear_trace();
    bios().clear_calls();
    pc.a20 = c.already_on;
    pc.a20_by_bios = c.bios_works;
    // New device objects drop the commands and port value recorded by the previous row. The mode
    // and gate flags must be set after this, or the assignment would undo them.
    pc.kbc = sim::Kbc8042{};
    pc.kbc.mode = c.kbc;
    pc.kbc.gate_works = c.kbc_gate_works;
    pc.port92 = sim::Port92{};
    pc.port92.gate_works = c.port92_works;
    EXPECT_EQ(a20_enable(), c.result);
    EXPECT_TRUE(pc.a20);
    EXPECT_EQ(bios().calls_to(0x15).size(), c.bios_calls);
    EXPECT_EQ(pc.kbc.commands, c.kbc_commands);
    if (!c.kbc_commands.empty()) {
      // Two commands go out but only one data byte, the one that follows 0xd1.
      EXPECT_EQ(pc.kbc.data_written, std::vector<uint8_t>{0xdf});
    }
    EXPECT_EQ(writes_to(0x92), c.port92_writes);
    if (c.already_on) EXPECT_TRUE(traffic().empty());
    if (c.port92_writes) EXPECT_EQ(pc.port92.value & 0x03, 0x02) << "bit 1 set, the reset bit clear";
  }
}

TEST_F(ProtectedMode, A20ThatNeverComesOnUsesEveryMethodInEveryAttempt) {
  pc.a20_by_bios = false;
  pc.kbc.gate_works = false;
  pc.port92.gate_works = false;
  pc.port92.value = 0x01;
  // The three numbers are the passes of a short probe, the passes of a long probe and the
  // attempts. Three attempts give 3 BIOS calls, 3 * 2 = 6 controller commands and 3 writes to port
  // 0x92.
  EXPECT_EQ(a20_enable_within({32, 64, 3}), -1);
  EXPECT_FALSE(pc.a20);
  EXPECT_EQ(bios().calls_to(0x15).size(), 3u);
  EXPECT_EQ(pc.kbc.commands.size(), 6u);
  EXPECT_EQ(writes_to(0x92), 3u);
  // per attempt: three short probes, two long ones, each pass one delay; plus the 8042 delays
  size_t probe_delays = 3 * (3 * 32 + 2 * 64);
  // probe_delays is 3 * (96 + 128) = 672; it is a lower bound because the delays of the 8042 waits
  // share port 0x80.
  EXPECT_GE(bus().trace_of(0x80, 1).size(), probe_delays);
}

// An A20 line that no method opens, whichever way the 8042 fails: the message, then the halt, with
// interrupts still off and nothing of the switch done.
TEST_F(ProtectedMode, A20ThatNeverComesOnStopsTheBootWithTheMessage) {
  using M = sim::Kbc8042::Mode;
  const struct {
    const char* name;
    M kbc;
  } cases[] = {
      {"8042 answers, its gate does nothing", M::answers},
      {"no 8042", M::absent},
      {"8042 stuck busy", M::stuck},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The halted run leaves its text and calls in the PC, so each case takes a new one. This also
    // clears setup_boot_params, so the header field is set afterwards.
    fresh_pc();
    pc.a20_by_bios = false;
    pc.kbc.mode = c.kbc;
    pc.kbc.gate_works = false;
    pc.port92.gate_works = false;
    setup_boot_params.hdr.code32_start = 0x100000;
    EXPECT_TRUE(sim::expect_halt([] { enter_protected_mode_within({32, 64, 3}); }));
    EXPECT_EQ(pc.teletype, "A20 gate not responding, unable to boot...\r\n");
    EXPECT_FALSE(pc.a20);
    EXPECT_FALSE(pc.interrupts_enabled);
    EXPECT_EQ(bios().calls_to(0x15).size(), 3u) << "every attempt asked the BIOS";
    EXPECT_EQ(writes_to(0x92), 3u) << "and tried port 0x92";
    // These are the ports of the coprocessor reset and the interrupt masks, which SwitchSequence
    // sees written once A20 is on.
    for (uint16_t port : {0xf0, 0xf1, 0xa1, 0x21}) EXPECT_EQ(writes_to(port), 0u) << port;
    EXPECT_FALSE(pc.idt_pointer);
    EXPECT_FALSE(pc.gdt_pointer);
    EXPECT_FALSE(pc.protected_mode_jump);
  }
}

// With A20 already open, a20_enable adds no traffic of its own, so the complete port list can be
// compared, order included: NMI off, coprocessor reset, then both interrupt controllers masked.
// 0xfb leaves only the cascade line, bit 2, open.
TEST_F(ProtectedMode, SwitchSequence) {
  pc.a20 = true;
  setup_boot_params.hdr.code32_start = 0x100000;
  EXPECT_TRUE(sim::expect_halt([] { enter_protected_mode(); }));
  ASSERT_TRUE(pc.protected_mode_jump);
  EXPECT_EQ(pc.protected_mode_jump->entry, 0x100000u);
  // Turns linear addresses back into offsets in setup's segment: segment 0x1000 gives base
  // 0x10000. The ASSERT_GE below keeps the unsigned subtraction from wrapping.
  const uint32_t base = uint32_t{pc.setup_segment()} << 4;
  ASSERT_GE(pc.protected_mode_jump->params_linear, base);
  EXPECT_EQ(pc.resolve(pc.setup_segment(), pc.protected_mode_jump->params_linear - base, sizeof(boot_params)),
            reinterpret_cast<uint8_t*>(&setup_boot_params));
  EXPECT_FALSE(pc.interrupts_enabled);
  EXPECT_EQ(traffic(), (std::vector<PortAccess>{wr(0x70, 0x80), wr(0xf0, 0), wr(0xf1, 0), wr(0xa1, 0xff), wr(0x21, 0xfb)}));

  ASSERT_TRUE(pc.idt_pointer);
  EXPECT_EQ(*pc.idt_pointer, std::vector<uint8_t>(6, 0));
  ASSERT_TRUE(pc.gdt_pointer);
  const auto& g = *pc.gdt_pointer;
  // The limit is the table's size less one: 5 descriptors * 8 bytes - 1 = 39 = 0x27.
  EXPECT_EQ(g[0] | g[1] << 8, 0x27);
  // Bytes 2 to 5 are the base, lowest byte first. The top byte is widened to unsigned before its
  // shift, since a promoted int could overflow into the sign bit.
  uint32_t gdt_linear = g[2] | g[3] << 8 | g[4] << 16 | uint32_t{g[5]} << 24;
  EXPECT_EQ(pc.resolve(pc.setup_segment(), gdt_linear - base, 40), reinterpret_cast<const uint8_t*>(setup_gdt));
}

TEST_F(ProtectedMode, TheTableHoldsFlatCodeAndDataAndATaskStateSegment) {
  struct Case {
    unsigned selector;
    gdt::fields want;
  };
  const Case cases[] = {
      {0x00, {0, 0, 0, 0}},
      {0x08, {0, 0, 0, 0}},
      // base 0, 4 GiB in pages, present ring-0 execute/read code (accessed), 32-bit
      {0x10, {0, 0xfffff, 0x9b, 0xc}},
      // base 0, 4 GiB in pages, present ring-0 read/write data (accessed), 32-bit
      {0x18, {0, 0xfffff, 0x93, 0xc}},
      // the task state segment at linear 0x1000, 0x68 bytes, present available 32-bit TSS, byte-granular
      {0x20, {0x1000, 0x67, 0x89, 0x0}},
  };
  // Ties the rows to the table: a descriptor added without a row here stops the build.
  static_assert(sizeof setup_gdt == std::size(cases) * 8);
  for (const Case& c : cases) {
    // A selector is a byte offset into the table, so 0x18 / 8 picks entry 3.
    const gdt::fields got = gdt::decode(setup_gdt[c.selector / 8]);
    EXPECT_EQ(got.base, c.want.base) << std::hex << c.selector;
    EXPECT_EQ(got.limit, c.want.limit) << std::hex << c.selector;
    EXPECT_EQ(got.access, c.want.access) << std::hex << c.selector;
    EXPECT_EQ(got.flags, c.want.flags) << std::hex << c.selector;
  }
  EXPECT_EQ(BOOT_CODE_SELECTOR, 0x10);
  EXPECT_EQ(BOOT_DATA_SELECTOR, 0x18);
  EXPECT_EQ(BOOT_TSS_SELECTOR, 0x20);
}

TEST_F(ProtectedMode, RealModeSwitchHookReplacesCliAndNmi) {
  pc.a20 = true;
  // The hook is a far pointer, segment in the high half: 0x12345678 is called as 0x1234:0x5678.
  setup_boot_params.hdr.realmode_swtch = 0x12345678;
  setup_boot_params.hdr.code32_start = 0x2000000;
  EXPECT_TRUE(sim::expect_halt([] { enter_protected_mode(); }));
  EXPECT_EQ(pc.far_calls, (std::vector<std::pair<uint16_t, uint16_t>>{{0x1234, 0x5678}}));
  EXPECT_TRUE(pc.interrupts_enabled) << "no CLI: the boot loader's routine does that";
  EXPECT_TRUE(bus().trace_of(0x70, 1).empty());
  ASSERT_TRUE(pc.protected_mode_jump);
  EXPECT_EQ(pc.protected_mode_jump->entry, 0x2000000u);
}

}  // namespace
