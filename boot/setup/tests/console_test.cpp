/*
 * Drives setup's console layer (the BIOS call gate, teletype and serial output, keyboard and clock
 * reads, the setup heap) against a simulated PC. A test prepares the machine through pc or a
 * register handler, calls the setup function, then reads back the logged BIOS calls, the bus trace
 * or the teletype text. The setup globals for the serial port and the heap are shared state, so
 * tests assign them before the call that uses them.
 */
#include <gmock/gmock.h>

#include "setup/console.h"
#include "setup_test.h"

namespace {

using sim::rd;
using sim::wr;

class Console : public SetupTest {};

TEST_F(Console, GateCarriesTheRegisterImageAndEachCallItsOwnVector) {
  bios().on(0x42, [](bios_call_regs& r) {
    r.eax = 0x11223344;
    r.edi = r.esi + 1;
    r.eflags &= ~eflags_cf;
  });
  bios_call_regs in, out;
  bios_regs_reset(&in);
  in.esi = 0xabcd0000;
  bios_int_call(0x42, &in, &out);
  bios_int_call(0x13, &in, nullptr);
  ASSERT_EQ(bios().calls().size(), 2u);
  EXPECT_EQ(bios().calls()[0].vector, 0x42);
  EXPECT_EQ(bios().calls()[1].vector, 0x13);
  EXPECT_EQ(out.eax, 0x11223344u);
  EXPECT_EQ(out.al, 0x44);
  EXPECT_EQ(out.ah, 0x33);
  EXPECT_EQ(out.edi, 0xabcd0001u);
  EXPECT_EQ(out.eflags & eflags_cf, 0u);
}

TEST_F(Console, RegsResetPresetsCarryAndSegments) {
  pc.fs = 0x1234;
  pc.gs = 0x5678;
  bios_call_regs r;
  // Dirty bytes make the zero checks below prove that the reset writes these fields itself.
  std::memset(&r, 0xee, sizeof r);
  bios_regs_reset(&r);
  EXPECT_EQ(r.eflags, eflags_cf);
  EXPECT_EQ(r.ds, pc.setup_segment());
  EXPECT_EQ(r.es, pc.setup_segment());
  EXPECT_EQ(r.fs, 0x1234);
  EXPECT_EQ(r.gs, 0x5678);
  EXPECT_EQ(r.eax | r.ebx | r.ecx | r.edx | r.esi | r.edi | r.ebp | r.esp_slot, 0u);
}

TEST_F(Console, PutcSendsTeletypeWithPageAndCountAndCarriageReturnBeforeLineFeed) {
  sim::Uart16550 com2(0x2f8);
  serial_port_base = 0x2f8;
  con_puts("a\nb");
  auto calls = bios().calls_to(0x10, 0x0e);
  ASSERT_EQ(calls.size(), 4u);
  const char expected[] = {'a', '\r', '\n', 'b'};
  for (size_t i = 0; i < calls.size(); ++i) {
    // Teletype output takes the page in bh and the colour in bl, so bx 0x0007 is page 0, colour 7.
    // The line feed in the input costs two calls, hence four for three characters.
    EXPECT_EQ(calls[i].in.al, expected[i]);
    EXPECT_EQ(calls[i].in.bx, 0x0007);
    EXPECT_EQ(calls[i].in.cx, 1);
  }
  EXPECT_EQ(pc.teletype, "a\r\nb");
  EXPECT_EQ(com2.text(), "a\r\nb");
  EXPECT_EQ(pc.screen().row(0), "a");
  EXPECT_EQ(pc.screen().row(1), "b");
}

TEST_F(Console, SerialWaitIsBoundedAndWritesAnyway) {
  sim::Uart16550 com1(0x3f8);
  com1.never_ready = true;
  serial_port_base = 0x3f8;
  con_putc('x');
  EXPECT_EQ(com1.text(), "x");
  // 0x3fd is the line status register, base 0x3f8 plus 5. It is polled 0xffff times with one pause
  // per poll, then the byte goes out regardless.
  EXPECT_EQ(bus().trace_of(0x3fd, 1).size(), 0xffffu);
  EXPECT_EQ(bus().pauses(), 0xffffu);
}

TEST_F(Console, NoSerialPortMeansTeletypeOnly) {
  con_puts("hello\n");
  EXPECT_TRUE(bus().trace().empty());
  EXPECT_EQ(pc.teletype, "hello\r\n");
}

TEST_F(Console, KeyboardHelpers) {
  EXPECT_EQ(kbd_key_waiting(), 0);
  // The high byte is the scan code, the low byte the character: reading 0x1c0d returns 0x0d and
  // leaves two keys for the drain.
  pc.keys = {0x1c0d, 0x3b00, 0x1e61};
  EXPECT_EQ(kbd_key_waiting(), 1);
  EXPECT_EQ(kbd_read_key(), 0x0d);
  kbd_drain();
  EXPECT_TRUE(pc.keys.empty());
  pc.rtc_seconds = 0x42;
  // The clock's byte comes back as read, with no BCD conversion.
  EXPECT_EQ(rtc_seconds(), 0x42);
}

struct TimeoutCase {
  const char* name;
  int reads_per_second;      // 0: the clock stands still
  std::deque<uint16_t> keys;
  int key_after_polls;       // the key arrives after this many waiting polls (-1: at once)
  int result;
};

TEST_F(Console, ReadKeyTimeout) {
  const TimeoutCase cases[] = {
      {"key at once", 1, {0x1c0d}, -1, 0x0d},
      {"no key: 30 changes of the seconds byte", 1, {}, -1, 0},
      {"a key without a character reads as a timeout", 1, {0x3b00}, -1, 0},
      {"a standing clock waits until the key comes", 0, {0x1e61}, 1000, 0x61},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pc.keys.clear();
    pc.reads_per_second = c.reads_per_second;
    pc.clock_reads = 0;
    pc.rtc_seconds = 0x58;
    bios().clear_calls();
    int polls = 0;
    std::deque<uint16_t> later = c.keys;
    if (c.key_after_polls < 0) {
      pc.keys = later;
      later.clear();
    }
    // Registered anew in each pass because it captures that pass's locals by reference. A set zero
    // flag means no key is waiting.
    bios().on_ah(0x16, 0x01, [&](bios_call_regs& r) {
      // With 1000, polls 1 to 999 find nothing and poll 1000 delivers the key.
      if (!later.empty() && ++polls >= c.key_after_polls) {
        pc.keys = later;
        later.clear();
      }
      if (pc.keys.empty()) {
        r.eflags |= eflags_zf;
      } else {
        r.eflags &= ~eflags_zf;
        r.ax = pc.keys.front();
      }
    });
    EXPECT_EQ(kbd_read_key_timeout(), c.result);
    if (c.keys.empty()) {
      // 30 changes: the first reading and then one change per reading
      EXPECT_EQ(bios().calls_to(0x1a, 0x02).size(), 31u);
    }
  }
}

TEST_F(Console, HeapAlignsAndAdvances) {
  setup_heap_limit = pc.heap_start + 0x100;
  setup_heap_next = pc.heap_start + 1;
  EXPECT_EQ(setup_heap_room(), 0xff);
  // The start is rounded up from offset 1 to 2, then 3 items of 6 bytes take 18.
  EXPECT_EQ(setup_heap_alloc(6, 2, 3), pc.heap_start + 2);
  EXPECT_EQ(setup_heap_next, pc.heap_start + 2 + 18);
  setup_heap_next = setup_heap_limit + 4;
  // Room is signed: a next pointer 4 past the limit gives -4, not a huge count.
  EXPECT_EQ(setup_heap_room(), -4);
  setup_heap_reset();
  EXPECT_EQ(setup_heap_next, pc.heap_start);
}

}  // namespace
