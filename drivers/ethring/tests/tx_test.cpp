// Transmit path: the two buffers, padding, transmit-done accounting and time-out recovery.
#include <algorithm>
#include <cstring>

#include "fixture.h"

namespace ethring_test {
namespace {

using Strings = std::vector<std::string>;

// Buffer states as the library keeps them: free 0, waiting > 0, sending -1.
enum State { F, W, S };
// The sign alone decides: 100 is a waiting frame of 100 bytes, and any negative value counts as
// sending.
State state_of(s16 length) { return length == 0 ? F : length > 0 ? W : S; }

class Transmit : public Ethring {
 protected:
  // The chip finishes its transmission and the interrupt service runs.
  void done(uint8_t tsr = ns8390::TSR_PTX) {
    // A failed ASSERT returns from this helper only; the calling test carries on with its next
    // statement.
    ASSERT_TRUE(b->chip.transmitting());
    b->chip.complete_tx(tsr);
    EXPECT_EQ(b->service(), 1);
  }
};

// Walks the buffers through idle, one and two frames, checking the whole state after each event.
// In the table last_slot is -1 when a transmit call starts buffer 1, 1 or 2 when transmit-done
// handling starts that buffer, and 20 or 10 when buffer 1 or 2 finishes with nothing waiting.
TEST_F(Transmit, TwoBuffersWorkedInTurn) {
  struct Step {
    const char* event;  // "frame" or "done"
    int result;         // of the transmit call
    State buffer1, buffer2;
    bool active;
    int last_slot;
    bool queue_stopped;
    int frames_on_wire;
  } steps[] = {
      {"frame", 0, S, F, true, -1, false, 0},
      {"frame", 0, S, W, true, -1, true, 0},
      {"frame", 16, S, W, true, -1, true, 0},
      {"done", 0, F, S, true, 2, false, 1},
      {"frame", 0, W, S, true, 2, true, 1},
      {"frame", 16, W, S, true, 2, true, 1},
      {"done", 0, S, F, true, 1, false, 2},
      {"done", 0, F, F, false, 20, false, 3},
      {"frame", 0, S, F, true, -1, false, 3},
      {"frame", 0, S, W, true, -1, true, 3},
      {"done", 0, F, S, true, 2, false, 4},
      {"done", 0, F, F, false, 10, false, 5},
  };
  make_open();
  unsigned sent = 0, busy = 0;
  for (size_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
    const Step& st = steps[i];
    if (strcmp(st.event, "frame") == 0) {
      // The step index seeds the frame, so each one can be recognised on the wire later.
      EXPECT_EQ(b->send(board::frame_to(kBroadcast, 100, static_cast<uint8_t>(i))), st.result)
          << "step " << i;
      (st.result ? busy : sent)++;
    } else {
      done();
    }
    EXPECT_EQ(state_of(b->ei->tx1_length), st.buffer1) << "step " << i;
    EXPECT_EQ(state_of(b->ei->tx2_length), st.buffer2) << "step " << i;
    EXPECT_EQ(bool(b->ei->flags & EI_TX_ACTIVE), st.active) << "step " << i;
    EXPECT_EQ(b->chip.transmitting(), st.active) << "step " << i;
    EXPECT_EQ(b->ei->last_tx_slot, st.last_slot) << "step " << i;
    EXPECT_EQ(netif_queue_stopped(b->dev), st.queue_stopped) << "step " << i;
    EXPECT_EQ(b->chip.sent.size(), static_cast<size_t>(st.frames_on_wire)) << "step " << i;
    // The last three checks hold at every step: a transmit call or service that masks the chip or
    // disables the line must undo it before returning.
    EXPECT_EQ(b->chip.imr(), 0x3f) << "step " << i;
    EXPECT_EQ(kp::host::irq_disable_depth(5), 0) << "step " << i;
    EXPECT_FALSE(b->ei->flags & EI_IRQ_MASKED) << "step " << i;
  }
  // Frames reach the wire in the order they were given, alternating between the buffers.
  const uint8_t pages[] = {0x40, 0x46, 0x40, 0x40, 0x46};
  // These are the steps whose frames were accepted; steps 2 and 5 were refused. Page 0x40 comes
  // twice running because step 7 left both buffers free and step 8 began again with buffer 1.
  const uint8_t seeds[] = {0, 1, 4, 8, 9};
  ASSERT_EQ(b->chip.sent.size(), 5u);
  for (size_t i = 0; i < 5; i++) {
    EXPECT_EQ(b->chip.sent[i].page, pages[i]) << i;
    EXPECT_EQ(b->chip.sent[i].bytes, board::frame_to(kBroadcast, 100, seeds[i])) << i;
    EXPECT_FALSE(b->chip.sent[i].loopback);
  }
  EXPECT_EQ(stats().packets_transmitted, 5u);
  // Each refused call counts as a transmit error, so the two busy steps give 2; the five accepted
  // frames give 500 bytes.
  EXPECT_EQ(stats().transmit_errors, busy);
  EXPECT_EQ(stats().bytes_transmitted, 100u * sent);
  EXPECT_EQ(kp::host::skb_counts().consumed, sent);
}

TEST_F(Transmit, BusyLeavesTheBufferWithTheCaller) {
  make_open();
  b->send(board::frame_to(kBroadcast, 70));
  b->send(board::frame_to(kBroadcast, 70));
  sk_buff* kept = nullptr;
  // Both buffers are taken by now. 16 is NETDEV_TX_BUSY, the one result for which send() fills in
  // `kept`.
  EXPECT_EQ(b->send(board::frame_to(kBroadcast, 70), &kept), 16);
  ASSERT_NE(kept, nullptr);
  // Only the two accepted buffers were consumed. The refused one was neither consumed nor dropped,
  // nor copied to the card, and its 70 bytes are not counted.
  EXPECT_EQ(kp::host::skb_counts().consumed, 2u);
  EXPECT_EQ(kp::host::skb_counts().dropped, 0u);
  EXPECT_EQ(b->blocks_written, 2);
  EXPECT_EQ(stats().transmit_errors, 1u);
  EXPECT_EQ(stats().bytes_transmitted, 140u);
  // Once a buffer is free the same buffer goes through.
  done();
  // Called directly, because send() would build a new buffer instead of offering the refused one
  // again.
  EXPECT_EQ(b->dev->ops->start_xmit(kept, b->dev), 0);
}

TEST_F(Transmit, ShortFramesArePaddedWithZeros) {
  // The lengths sit on both sides of the 60-byte minimum, with a single byte and the full
  // 1514-byte frame at the ends.
  for (unsigned length : {1u, 14u, 59u, 60u, 61u, 1514u}) {
    make_open();
    std::vector<uint8_t> frame = board::frame_to(kBroadcast, length, 0x80);
    ASSERT_EQ(b->send(frame), 0);
    done();
    ASSERT_EQ(b->chip.sent.size(), 1u);
    std::vector<uint8_t> expected = frame;
    if (expected.size() < 60) expected.resize(60, 0);
    EXPECT_EQ(b->chip.sent[0].bytes, expected) << length;
    // Padding is counted too: a one-byte frame adds 60 bytes to the statistics.
    EXPECT_EQ(stats().bytes_transmitted, expected.size()) << length;
  }
}

TEST_F(Transmit, CopyRunsWithChipMaskedLineOffAndLocalInterruptsOn) {
  make_open();
  b->send(board::frame_to(kBroadcast, 100));
  b->send(board::frame_to(kBroadcast, 100));
  ASSERT_EQ(b->tx_copies.size(), 2u);
  for (const auto& copy : b->tx_copies) {
    // The copy is slow, so only this card is kept quiet during it: its interrupt mask is zero and
    // its line is disabled once, while the processor's own interrupts stay on.
    EXPECT_EQ(copy.chip_imr, 0x00);
    EXPECT_EQ(copy.irq_disable_depth, 1);
    EXPECT_TRUE(copy.local_irqs_on);
    EXPECT_TRUE(copy.lock_held);
  }
  // The transmission starts through TBCR and TPSR, then CR.
  Strings trace = b->chip.trace_names(true);
  // A length of 100 is 0x64, split into low and high count bytes, and page 0x40 is buffer 1. The
  // last write sets the transmit bit, so count and page must already be in place.
  Strings start = {"w CR 20", "w TBCR0 64", "w TBCR1 00", "w TPSR 40", "w CR 26"};
  // std::search wants an unbroken run, so no other register write may fall between these five;
  // reads are left out of this trace.
  EXPECT_NE(std::search(trace.begin(), trace.end(), start.begin(), start.end()), trace.end());
}

TEST_F(Transmit, SoftwareStampOnlyWhenAskedAndNoHardwareStamp) {
  struct Case {
    uint8_t flags;
    unsigned stamped;
  } cases[] = {{0x00, 0}, {0x02, 1}, {0x04, 0}, {0x06, 0}};
  // Of the four flag values only 0x02 by itself leads to a stamp; once 0x04 is set, the software
  // stamp is withheld.
  for (const Case& c : cases) {
    make_open();
    // Differences are compared, so earlier rounds cannot affect the counts.
    kp::host::SkbCounts before = kp::host::skb_counts();
    sk_buff* skb = kp::host::make_frame(b->dev, 80);
    skb_shinfo(skb)->stamp_flags = c.flags;
    EXPECT_EQ(ei_start_xmit(skb, b->dev), 0);
    EXPECT_EQ(kp::host::skb_counts().stamped - before.stamped, c.stamped) << int(c.flags);
    EXPECT_EQ(kp::host::skb_counts().consumed - before.consumed, 1u);
  }
}

TEST_F(Transmit, TransmitStatusIsAccounted) {
  struct Case {
    const char* what;
    uint8_t tsr;
    unsigned packets, errors, collisions, aborted, carrier, fifo, heartbeat, window;
    bool buffer_freed;
  } cases[] = {
      {"sent", ns8390::TSR_PTX, 1, 0, 0, 0, 0, 0, 0, 0, true},
      {"sent after a collision", ns8390::TSR_PTX | ns8390::TSR_COL, 1, 0, 1, 0, 0, 0, 0, 0, true},
      {"aborted after collisions", ns8390::TSR_ABT | ns8390::TSR_COL, 0, 1, 17, 1, 0, 0, 0, 0, true},
      {"fifo underrun", ns8390::TSR_FU, 0, 1, 0, 0, 0, 1, 0, 0, true},
      {"aborted with line faults",
       ns8390::TSR_ABT | ns8390::TSR_CRS | ns8390::TSR_CDH | ns8390::TSR_OWC, 0, 1, 16, 1, 1, 0, 1,
       1, true},
      // An error without abort or underrun is counted, but the buffer is still sending: only
      // the watchdog's time-out recovery frees it.
      {"carrier lost", ns8390::TSR_CRS, 0, 1, 0, 0, 1, 0, 0, 0, false},
      {"late collision", ns8390::TSR_OWC | ns8390::TSR_CDH, 0, 1, 0, 0, 0, 0, 1, 1, false},
  };
  // An abort stands for 16 collisions and the COL bit adds one: abort with COL gives 17, abort
  // alone 16, and a frame sent after a collision 1.
  for (const Case& c : cases) {
    make_open();
    b->send(board::frame_to(kBroadcast, 100));
    done(c.tsr);
    const netdev_stats& s = stats();
    EXPECT_EQ(s.packets_transmitted, c.packets) << c.what;
    EXPECT_EQ(s.transmit_errors, c.errors) << c.what;
    EXPECT_EQ(s.collisions, c.collisions) << c.what;
    EXPECT_EQ(s.transmit_aborted, c.aborted) << c.what;
    EXPECT_EQ(s.transmit_carrier_errors, c.carrier) << c.what;
    EXPECT_EQ(s.transmit_fifo_errors, c.fifo) << c.what;
    EXPECT_EQ(s.transmit_heartbeat_errors, c.heartbeat) << c.what;
    EXPECT_EQ(s.transmit_window_errors, c.window) << c.what;
    // Only the first buffer is in use here, so its length tells whether the status freed it; in
    // the last two rows it is still marked as sending.
    EXPECT_EQ(b->ei->tx1_length == 0, c.buffer_freed) << c.what;
    EXPECT_EQ(b->chip.isr() & 0x0a, 0) << "PTX and TXE acknowledged: " << c.what;
  }
}

TEST_F(Transmit, InconsistentLastSlotIsReportedAndHandled) {
  struct Case {
    bool buffer2_sending;
    s16 bogus_slot;
    const char* message;
    s16 slot_after;
  } cases[] = {
      {false, 0, "sim8390: bogus last_tx_buffer 0, tx1=-1\n", 20},
      {false, 2, "sim8390: bogus last_tx_buffer 2, tx1=-1\n", 20},
      {true, 7, "sim8390: bogus last_tx_buffer 7, tx2=-1\n", 10},
      {true, -1, "sim8390: bogus last_tx_buffer -1, tx2=-1\n", 10},
  };
  // A slot is bogus when it does not fit the buffer that is sending: 2 is a normal value in
  // itself, but wrong while buffer 1 is the one on the wire.
  for (const Case& c : cases) {
    make_open();
    b->send(board::frame_to(kBroadcast, 100));
    if (c.buffer2_sending) {
      b->send(board::frame_to(kBroadcast, 100));
      done();  // buffer 1 done, buffer 2 started by the transmit-done handling
    }
    // Cleared after the set-up, so the single line expected below can only come from the last
    // done().
    kp::host::clear_log();
    // A record overwritten behind the library's back (by a faulty board, say).
    b->ei->last_tx_slot = c.bogus_slot;
    done();
    auto lines = kp::host::log_lines();
    ASSERT_EQ(lines.size(), 1u) << c.message;
    EXPECT_EQ(lines[0].level, 3);
    EXPECT_EQ(lines[0].text, c.message);
    // The handling goes on as if the slot were consistent.
    EXPECT_EQ(b->ei->tx1_length, 0);
    EXPECT_EQ(b->ei->tx2_length, 0);
    // The finished buffer decides the new value, not the bogus one: 20 after buffer 1, 10 after
    // buffer 2.
    EXPECT_EQ(b->ei->last_tx_slot, c.slot_after) << c.message;
    EXPECT_EQ(stats().packets_transmitted, c.buffer2_sending ? 2u : 1u);
  }
}

TEST_F(Transmit, BusyTransmitterAtAStartOnlyWarns) {
  make_open();
  // CR now always reads with the transmit bit set, so the library finds the transmitter busy
  // before its first start.
  b->chip.set_stuck_cr_bits(ns8390::CR_TXP);
  EXPECT_EQ(b->send(board::frame_to(kBroadcast, 100)), 0);
  auto lines = kp::host::log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 4);
  EXPECT_NE(lines[0].text.find("trigger_send() called with the transmitter busy\n"),
            std::string::npos);
  // The record still says buffer 1 is sending, although the start was not carried out.
  EXPECT_EQ(b->ei->tx1_length, -1);
  EXPECT_EQ(b->ei->last_tx_slot, -1);
  EXPECT_TRUE(b->ei->flags & EI_TX_ACTIVE);
  // transmitting() looks at the chip's real CR and not at the stuck bit, so false shows that
  // nothing was started.
  EXPECT_FALSE(b->chip.transmitting());
}

TEST_F(Transmit, TransmitDoneStampsTheStartOfTheWaitingFrame) {
  make_open();
  b->send(board::frame_to(kBroadcast, 100));
  b->send(board::frame_to(kBroadcast, 100));
  kp::host::advance_jiffies(1234);
  // Taken before done(), which starts the second frame. The time stamp must be this one, not that
  // of the send call 1234 ticks earlier.
  unsigned long now = jiffies;
  done();
  EXPECT_EQ(b->dev->last_tx_time, now);
}

// --- time-out recovery -----------------------------------------------------------------------

TEST_F(Transmit, TimeoutResetsAndRestartsTheCard) {
  make_open();
  b->send(board::frame_to(kBroadcast, 100));
  b->send(board::frame_to(kBroadcast, 100));
  ASSERT_TRUE(netif_queue_stopped(b->dev));
  unsigned reschedules = kp::host::queue_reschedules(b->dev);
  // Cleared so that the front of the trace is the first register access of the recovery itself.
  b->chip.clear_trace();

  b->dev->ops->tx_timeout(b->dev);

  ASSERT_EQ(b->resets.size(), 1u);
  EXPECT_TRUE(b->resets[0].lock_held);
  // The line is disabled once around the reset, and the depth is back at 0 when the recovery
  // returns.
  EXPECT_EQ(b->resets[0].irq_disable_depth, 1);
  // The time-out counts as one error, although two frames were lost with it.
  EXPECT_EQ(stats().transmit_errors, 1u);
  EXPECT_EQ(b->chip.trace_names().front(), "r ISR");
  EXPECT_TRUE(b->chip.started());
  EXPECT_EQ(b->chip.imr(), 0x3f);
  // Neither frame is kept for a retry: both buffers come back empty and the queue is woken once.
  EXPECT_EQ(b->ei->tx1_length, 0);
  EXPECT_EQ(b->ei->tx2_length, 0);
  EXPECT_FALSE(b->ei->flags & EI_TX_ACTIVE);
  EXPECT_FALSE(netif_queue_stopped(b->dev));
  EXPECT_EQ(kp::host::queue_reschedules(b->dev), reschedules + 1);
  EXPECT_EQ(kp::host::irq_disable_depth(5), 0);
  EXPECT_TRUE(kp::host::local_irqs_enabled());

  // The next frame goes out of buffer 1 again.
  EXPECT_EQ(b->send(board::frame_to(kBroadcast, 100, 7)), 0);
  done();
  // Must hold before back() is used, as back() on an empty vector is undefined.
  ASSERT_FALSE(b->chip.sent.empty());
  EXPECT_EQ(b->chip.sent.back().page, 0x40);
  EXPECT_EQ(b->chip.sent.back().bytes, board::frame_to(kBroadcast, 100, 7));
}

TEST_F(Transmit, TimeoutTogglesTheTransceiverOnlyOnASilentNeverUsedCard) {
  struct Case {
    const char* what;
    bool transmitted_before;
    uint8_t pending;  // ISR bits pending at the time-out
    uint8_t select_at_reset;
  } cases[] = {
      {"silent, never transmitted", false, 0, 1},
      {"one frame transmitted", true, 0, 0},
      {"interrupt pending", false, ns8390::ISR_RDC, 0},
  };
  // The transceiver bit flips only if no packet was ever transmitted and no interrupt cause is
  // pending; either one shows that the card is alive.
  for (const Case& c : cases) {
    make_open();
    if (c.transmitted_before) {
      b->send(board::frame_to(kBroadcast, 100));
      done();
    }
    // In the second case this is another frame, so the time-out finds a transmission running in
    // all three.
    b->send(board::frame_to(kBroadcast, 100));  // never completes
    if (c.pending) b->chip.raise(c.pending);
    b->dev->ops->tx_timeout(b->dev);
    ASSERT_EQ(b->resets.size(), 1u) << c.what;
    EXPECT_EQ(b->resets[0].transceiver_select, c.select_at_reset) << c.what;
  }
  // Each further silent time-out flips the bit again.
  make_open();
  // No frame is sent here; calling the time-out handler is enough. The bit goes from 0 to 1 and
  // back to 0.
  b->dev->ops->tx_timeout(b->dev);
  b->dev->ops->tx_timeout(b->dev);
  ASSERT_EQ(b->resets.size(), 2u);
  EXPECT_EQ(b->resets[0].transceiver_select, 1);
  EXPECT_EQ(b->resets[1].transceiver_select, 0);
}

}  // namespace
}  // namespace ethring_test
