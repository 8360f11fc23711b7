// The host model's ports, interrupt lines and CRC service.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "kp/crc32.h"
#include "kp/irq.h"
#include "kp/port_io.h"
#include "kp/spinlock.h"
#include "kp_host/devices.h"
#include "kp_host/model.h"

namespace {

// The handler state is static because count_run is a static member that gets only a line number
// and a cookie, with no fixture to reach. Statics outlive a single test, so SetUp puts them back
// along with the model's ports and lines.
class Devices : public ::testing::Test {
 protected:
  void SetUp() override {
    kp::host::reset();
    kp::host::reset_irq_lines();
    runs = 0;
    irqs_on_in_handler = true;
  }
  // Samples the interrupt state from inside the handler, since by the time raise_irq has returned
  // the model may have switched it back. A non-null cookie must point to an atomic int, which is
  // counted up as well.
  static irqreturn_t count_run(int, void* cookie) {
    runs++;
    irqs_on_in_handler = kp::host::local_irqs_enabled();
    if (cookie) static_cast<std::atomic<int>*>(cookie)->fetch_add(1);
    return IRQ_HANDLED;
  }
  static inline std::atomic<int> runs{0};
  static inline bool irqs_on_in_handler = true;
};

TEST_F(Devices, PortsReachTheClaimingDeviceOnly) {
  uint8_t regs[4] = {1, 2, 3, 4};
  // Both callbacks hold regs by reference, so the range must be detached before the array goes out
  // of scope. They get the full port number: 0x302 becomes index 2.
  kp::host::attach_ports(
      0x300, 4, [&](unsigned long p) { return regs[p - 0x300]; },
      [&](unsigned long p, uint8_t v) { regs[p - 0x300] = v; });
  outb(0x5a, 0x302);
  EXPECT_EQ(inb(0x302), 0x5a);
  EXPECT_EQ(inb(0x303), 4);
  EXPECT_TRUE(kp::host::misuse().empty());
  // Just outside the range: nobody answers, and the access is reported.
  EXPECT_EQ(inb(0x304), 0xff);
  outb(1, 0x2ff);
  EXPECT_EQ(kp::host::misuse().size(), 2u);
  kp::host::detach_ports(0x300);
  EXPECT_EQ(inb(0x300), 0xff);
}

TEST_F(Devices, DisabledLineHoldsItsInterruptUntilEnabled) {
  kp::host::set_irq_handler(7, count_run, nullptr);
  kp::host::raise_irq(7);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(irqs_on_in_handler) << "handlers run with local interrupts off";
  EXPECT_TRUE(kp::host::local_irqs_enabled());

  // The two forms of disable nest, giving a depth of 2, so the first enable below must deliver
  // nothing. The two raises in between merge into one pending interrupt, which is why runs ends at
  // 2 and not 3.
  disable_irq_nosync(7);
  disable_irq(7);
  kp::host::raise_irq(7);
  kp::host::raise_irq(7);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(kp::host::irq_pending(7));
  enable_irq(7);
  EXPECT_EQ(runs, 1) << "still disabled once";
  enable_irq(7);
  EXPECT_EQ(runs, 2) << "one delivery for the pending interrupt";
  EXPECT_FALSE(kp::host::irq_pending(7));

  enable_irq(7);
  EXPECT_EQ(kp::host::misuse().size(), 1u) << "an enable without a disable is reported";
}

TEST_F(Devices, InterruptWaitsWhileLocalInterruptsAreOff) {
  kp::host::set_irq_handler(3, count_run, nullptr);
  raw_spinlock_t lock = {0};
  // Taking the lock turns local interrupts off, so the line itself stays enabled and the raise is
  // held back only by the processor's state.
  unsigned long flags = _raw_spin_lock_irqsave(&lock);
  kp::host::raise_irq(3);
  EXPECT_EQ(runs, 0);
  _raw_spin_unlock_irqrestore(&lock, flags);
  kp::host::deliver_pending_irq(3);
  EXPECT_EQ(runs, 1);
}

TEST_F(Devices, DisableIrqWaitsForTheHandlerOnAnotherProcessor) {
  // Static storage lets the handler, a lambda without captures, use these flags. They are set
  // again by hand because they keep their values if the test is repeated in one process.
  static std::atomic<bool> inside{false}, release{false};
  inside = false;
  release = false;
  auto slow = [](int, void*) -> irqreturn_t {
    inside = true;
    while (!release) std::this_thread::yield();
    return IRQ_HANDLED;
  };
  kp::host::set_irq_handler(9, slow, nullptr);
  std::thread other([] { kp::host::raise_irq(9); });
  while (!inside) std::this_thread::yield();

  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    disable_irq(9);
    returned = true;
  });
  // The waiter either blocks (counted by the model under the lines' lock) or, when disable_irq does
  // not wait, returns: whichever comes first ends the loop, so the check below sees a started waiter.
  while (kp::host::irq_disable_waiters(9) == 0 && !returned) std::this_thread::yield();
  EXPECT_FALSE(returned) << "disable_irq returned while the handler runs";
  EXPECT_EQ(kp::host::irq_disable_waiters(9), 1u);
  // This must come before release is set: if the call waited for the handler, the test would hang
  // here, as nothing else lets the handler finish.
  disable_irq_nosync(9);  // the no-wait form returns at once
  release = true;
  waiter.join();
  other.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(kp::host::irq_disable_waiters(9), 0u);
  // Neither disable is undone, so the waiter's and the one made here add up to 2.
  EXPECT_EQ(kp::host::irq_disable_depth(9), 2);
  EXPECT_EQ(kp::host::irq_handler_runs(9), 1u);
}

TEST_F(Devices, RaiseDuringTheHandlerRunsItAgainAfterward) {
  static int depth = 0, calls = 0;
  depth = calls = 0;
  auto reraise = [](int line, void*) -> irqreturn_t {
    EXPECT_EQ(++depth, 1) << "never nested";
    // Only the first call raises again; raising on each call would never end. The raise made
    // inside the handler is held until that call returns, so depth goes back to 0 before the
    // second call takes it to 1.
    if (++calls == 1) kp::host::raise_irq(static_cast<unsigned>(line));
    --depth;
    return IRQ_HANDLED;
  };
  kp::host::set_irq_handler(4, reraise, nullptr);
  kp::host::raise_irq(4);
  EXPECT_EQ(calls, 2);
}

TEST_F(Devices, CrcAndBitReversal) {
  const unsigned char check[] = "123456789";
  // The standard check value of CRC-32 comes out with the final inversion applied by the caller.
  EXPECT_EQ(crc32_le(0xffffffffu, check, 9) ^ 0xffffffffu, 0xcbf43926u);
  // With no bytes to process the seed comes back unchanged.
  EXPECT_EQ(crc32_le(0x12345678u, check, 0), 0x12345678u);
  // Continuing from a seed equals one pass over the whole.
  EXPECT_EQ(crc32_le(crc32_le(0xffffffffu, check, 4), check + 4, 5), crc32_le(0xffffffffu, check, 9));
  // Reversal mirrors all 32 bits, so hex digits swap ends and each is mirrored too: in 0x12345678
  // the last digit 8 (1000) becomes the leading 1 (0001), and 7 (0111) becomes e (1110).
  struct Case {
    u32 in, out;
  } cases[] = {{0, 0}, {1, 0x80000000u}, {0x80000000u, 1}, {0x0000ffffu, 0xffff0000u},
               {0x12345678u, 0x1e6a2c48u}};
  for (const Case& c : cases) EXPECT_EQ(bitrev32(c.in), c.out) << std::hex << c.in;
}

}  // namespace
