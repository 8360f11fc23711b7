// Transmit calls, interrupt service and statistics reads on different threads (processors)
// against one chip: every frame reaches the wire once and in order, every frame the chip stored
// reaches the stack once and in order.
#include <atomic>
#include <random>
#include <thread>

#include "fixture.h"

namespace ethring_test {
namespace {

std::vector<uint8_t> numbered(const uint8_t (&dst)[6], uint32_t n) {
  auto f = board::frame_to(dst, 100 + n % 200, static_cast<uint8_t>(n));
  for (int i = 0; i < 4; i++) f[14 + i] = static_cast<uint8_t>(n >> (8 * i));
  return f;
}

uint32_t number_of(const std::vector<uint8_t>& f) {
  uint32_t n = 0;
  for (int i = 0; i < 4; i++) n |= uint32_t(f[14 + i]) << (8 * i);
  return n;
}

TEST_F(Ethring, TransmitAndServiceOnDifferentProcessors) {
  constexpr uint32_t kFrames = 1500;
  make_open();
  b->connect_irq();

  std::atomic<bool> sender_done{false};
  std::vector<uint32_t> stored;  // frames the chip took from the wire, in order

  std::thread sender([&] {
    for (uint32_t n = 0; n < kFrames;) {
      if (netif_queue_stopped(b->dev)) {
        std::this_thread::yield();
        continue;
      }
      if (b->send(numbered(kBroadcast, n)) == 0) n++;
    }
    sender_done = true;
  });

  std::thread stats_reader([&] {
    while (!sender_done) {
      ei_get_stats(b->dev);
      std::this_thread::yield();
    }
  });

  // The wire: finishes transmissions and delivers frames, at random moments.
  std::thread wire([&] {
    std::mt19937 rng(12345);
    uint32_t next_rx = 0;
    while (!sender_done || b->chip.transmitting() || next_rx < kFrames) {
      int action = static_cast<int>(rng() % 4);
      if (action == 0 && b->chip.transmitting()) {
        b->chip.complete_tx(rng() % 8 ? ns8390::TSR_PTX
                                      : ns8390::TSR_PTX | ns8390::TSR_COL);
      } else if (action == 1 && next_rx < kFrames) {
        if (b->chip.receive(numbered(kOurAddr, next_rx))) stored.push_back(next_rx);
        next_rx++;
      } else {
        std::this_thread::yield();
      }
      // A level-triggered line: a service that stopped at its pass limit with causes still
      // pending gets called again.
      if (b->chip.irq_asserted()) kp::host::raise_irq(5);
    }
  });

  sender.join();
  stats_reader.join();
  wire.join();
  // Whatever is still pending on the line is served now. A drain takes nine frames at most, so
  // frames can wait in the ring for the next receive event: the wire gives a few more.
  kp::host::deliver_pending_irq(5);
  for (int i = 0; i < 60; i++) {
    b->chip.raise(ns8390::ISR_PRX);
  }

  ASSERT_EQ(b->chip.sent.size(), kFrames);
  for (uint32_t n = 0; n < kFrames; n++) {
    ASSERT_EQ(b->chip.sent[n].bytes, numbered(kBroadcast, n)) << "frame " << n;
  }
  EXPECT_EQ(stats().packets_transmitted, kFrames);

  auto got = b->received();
  EXPECT_EQ(stats().receive_errors, 0u);
  EXPECT_EQ(stats().receive_dropped, 0u);
  ASSERT_EQ(got.size(), stored.size()) << "overruns " << stats().receive_overruns;
  for (size_t i = 0; i < got.size(); i++) {
    ASSERT_EQ(number_of(got[i]), stored[i]) << i;
    ASSERT_EQ(got[i], numbered(kOurAddr, stored[i])) << i;
  }
  EXPECT_EQ(stats().packets_received, stored.size());
  EXPECT_FALSE(b->ei->flags & EI_TX_ACTIVE);
  EXPECT_EQ(b->ei->tx1_length, 0);
  EXPECT_EQ(b->ei->tx2_length, 0);
  EXPECT_EQ(kp::host::irq_disable_depth(5), 0);
}

}  // namespace
}  // namespace ethring_test
