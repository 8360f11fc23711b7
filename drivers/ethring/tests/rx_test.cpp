// Receive ring draining, the interrupt service loop and overrun recovery.
#include <algorithm>
#include <cstring>

#include "fixture.h"

namespace ethring_test {
namespace {

using Strings = std::vector<std::string>;

// Frames reach the ring in two ways: chip.receive() applies the simulated chip's own filter, room
// check and header, while place() bypasses them so that a test can choose a header the chip would
// not write. Until connect_irq() is called nothing is serviced except by b->service(), so a test
// can arrange ring and registers first.
class Receive : public Ethring {
 protected:
  // Writes a frame header and payload straight into the ring at `page`, as a card would (or as a
  // card should not), and moves CURR to `curr`.
  std::vector<uint8_t> place(uint8_t page, uint8_t status, uint8_t next, uint16_t count,
                             uint8_t curr, uint8_t seed = 0x10) {
    // `count` is the header's byte count and includes the four header bytes, so 300 gives 296
    // payload bytes. A count below 4 gives an empty payload instead of wrapping to a huge size.
    std::vector<uint8_t> payload(count > 4 ? count - 4u : 0u);
    for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<uint8_t>(seed + i);
    std::vector<uint8_t> bytes = {status, next, static_cast<uint8_t>(count),
                                  static_cast<uint8_t>(count >> 8)};
    // Lay the payload out as the chip does, wrapping at the ring's end.
    unsigned first = b->ei->rx_ring_first_page * 256u, stop = b->ei->rx_ring_stop_page * 256u;
    unsigned a = page * 256u;
    b->chip.mem_write(a, bytes.data(), 4);
    a += 4;
    for (uint8_t v : payload) {
      // With the frame on page 0x55 and a stop page of 0x56, 252 payload bytes follow the header
      // and the 253rd lands at the start of the ring's first page.
      if (a >= stop) a = first;
      b->chip.mem_write(a++, &v, 1);
    }
    // This comes last because it moves CURR and raises PRX; the payload has to be in place before
    // anything can react to that. The header bytes are written a second time with the same values.
    b->chip.place_raw(page, bytes, curr);
    return payload;
  }
  // Whole strings are compared, so a register write counts only when its value matches too.
  static size_t count_of(const Strings& trace, const std::string& what) {
    return static_cast<size_t>(std::count(trace.begin(), trace.end(), what));
  }
};

// All ten frames are queued before the first service() call, so it is the limit of nine and not an
// empty ring that ends the drain. Lengths of 100 to 109 and differing seeds make a swapped or
// repeated frame visible.
TEST_F(Receive, OneDrainTakesNineFramesAndTheTenthWaits) {
  make_open();
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < 10; i++) {
    frames.push_back(board::frame_to(kOurAddr, 100 + i, static_cast<uint8_t>(i)));
    ASSERT_TRUE(b->chip.receive(frames.back()));
  }
  EXPECT_EQ(b->service(), 1);
  auto got = b->received();
  ASSERT_EQ(got.size(), 9u);
  for (size_t i = 0; i < 9; i++) EXPECT_EQ(got[i], frames[i]) << i;
  // The drain ends by acknowledging PRX and RXE, after its last boundary move.
  Strings writes = b->chip.trace_names(true);
  // 0x05 is PRX (0x01) and RXE (0x04) cleared in a single write.
  auto ack = std::find(writes.begin(), writes.end(), "w ISR 05");
  ASSERT_NE(ack, writes.end());
  EXPECT_EQ(count_of(writes, "w ISR 05"), 1u);
  EXPECT_EQ((ack - 1)->rfind("w BNRY", 0), 0u) << *(ack - 1);
  // CR 0x60 selects register page 1, where CURR is found; nine of them before the acknowledgement
  // mean one look per frame taken.
  EXPECT_EQ(count_of(Strings(writes.begin(), ack), "w CR 60"), 9u);
  EXPECT_EQ(stats().packets_received, 9u);

  // The tenth is taken at the next receive event.
  frames.push_back(board::frame_to(kOurAddr, 120, 0x55));
  // PRX was acknowledged while the tenth frame was still unread, so it takes a new event to start
  // another drain, which then returns both frames.
  ASSERT_TRUE(b->chip.receive(frames.back()));
  EXPECT_EQ(b->service(), 1);
  got = b->received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], frames[9]);
  EXPECT_EQ(got[1], frames[10]);
  // The first ten frames add up to 1000 + 45 bytes and the last one to 120, in total 1165; the
  // four header bytes of each frame are not counted.
  EXPECT_EQ(stats().bytes_received, 100u * 11 + (0 + 1 + 2 + 3 + 4 + 5 + 6 + 7 + 8 + 9) + 20);
}

// The accepted byte counts run from 64 to 1522. A 59-byte frame is stored with a count of 63, just
// too short, and a 1519-byte frame with 1523, just too long.
TEST_F(Receive, FrameLengthLimits) {
  struct Case {
    unsigned frame_bytes;  // byte_count is 4 more
    bool delivered;
  } cases[] = {{59, false}, {60, true}, {1000, true}, {1518, true}, {1519, false}, {1600, false}};
  for (const Case& c : cases) {
    // Opening again for each case starts the statistics from zero, which the exact counts below
    // depend on.
    make_open();
    auto frame = board::frame_to(kOurAddr, c.frame_bytes);
    auto after = board::frame_to(kOurAddr, 64, 0x99);
    ASSERT_TRUE(b->chip.receive(frame));
    ASSERT_TRUE(b->chip.receive(after));
    b->service();
    auto got = b->received();
    // A frame of a bad length is skipped by its next-page pointer; the next one is read.
    ASSERT_EQ(got.size(), c.delivered ? 2u : 1u) << c.frame_bytes;
    if (c.delivered) EXPECT_EQ(got[0], frame) << c.frame_bytes;
    EXPECT_EQ(got.back(), after) << c.frame_bytes;
    // One bad length raises both the specific counter and the general receive error counter, by
    // one each.
    EXPECT_EQ(stats().receive_length_errors, c.delivered ? 0u : 1u) << c.frame_bytes;
    EXPECT_EQ(stats().receive_errors, c.delivered ? 0u : 1u) << c.frame_bytes;
  }
}

TEST_F(Receive, FrameStatusDecidesDelivery) {
  const uint8_t group[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
  struct Case {
    const char* what;
    bool to_group;
    uint8_t rsr;  // PHY is added by the chip for a group address
    bool delivered;
    unsigned multicast, errors, fifo;
    // nxpg is 0x4d because the frame starts on page 0x4c and its 104 bytes fit in one page. A zero
    // status has no 0x prefix, since printf's '#' flag adds one only to nonzero values.
    const char* message;
  } cases[] = {
      {"good", false, ns8390::RSR_PRX, true, 0, 0, 0, nullptr},
      {"good multicast (0x21)", true, ns8390::RSR_PRX, true, 1, 0, 0, nullptr},
      {"crc error (0x03)", false, ns8390::RSR_PRX | ns8390::RSR_CRC, false, 0, 1, 0,
       "bogus packet: status=0x3 nxpg=0x4d size=104\n"},
      {"fifo overrun (0x09)", false, ns8390::RSR_PRX | ns8390::RSR_FO, false, 0, 1, 1,
       "bogus packet: status=0x9 nxpg=0x4d size=104\n"},
      {"not received (0x00)", false, 0, false, 0, 1, 0,
       "bogus packet: status= 0 nxpg=0x4d size=104\n"},
  };
  for (const Case& c : cases) {
    board::Layout l;
    l.msg_level = EI_MSG_RX_ERR;
    make_open(l);
    ei_set_multicast_list(b->dev);
    b->dev->if_flags |= IFF_ALLMULTI;
    // The filter has to be programmed again once the flag is set. The chip takes the group frame
    // only with RCR_AM on and the address's hash bit set; otherwise receive() returns false and
    // the case stops at the assertion.
    ei_set_multicast_list(b->dev);
    // The number of log lines is checked exactly, so anything logged while opening must go first.
    kp::host::clear_log();
    auto frame = board::frame_to(c.to_group ? group : kOurAddr, 100);
    ASSERT_TRUE(b->chip.receive(frame, c.rsr)) << c.what;
    b->service();
    auto got = b->received();
    EXPECT_EQ(got.size(), c.delivered ? 1u : 0u) << c.what;
    EXPECT_EQ(stats().multicast_received, c.multicast) << c.what;
    EXPECT_EQ(stats().receive_errors, c.errors) << c.what;
    EXPECT_EQ(stats().receive_fifo_errors, c.fifo) << c.what;
    auto log = log_texts();
    if (c.message) {
      ASSERT_EQ(log.size(), 1u) << c.what;
      EXPECT_NE(log[0].find(c.message), std::string::npos) << log[0];
    } else {
      EXPECT_TRUE(log.empty()) << c.what;
    }
    // BNRY stays one page behind the next page to read: reading goes on at 0x4d, so it holds 0x4c.
    EXPECT_EQ(b->chip.bnry(), 0x4c) << "skipped or taken, the frame's page is freed: " << c.what;
  }
}

TEST_F(Receive, ErrorsAreSilentWithoutTheMessageBit) {
  make_open();
  b->chip.receive(board::frame_to(kOurAddr, 100), ns8390::RSR_PRX | ns8390::RSR_CRC);
  b->service();
  // The message level governs only the log; the error is counted either way.
  EXPECT_EQ(stats().receive_errors, 1u);
  EXPECT_TRUE(kp::host::log_lines().empty());
}

// A 10-page ring from 0x4c; a frame at 0x55 of byte_count 300 runs past the ring's end, so the
// chip's next page is 0x4d while the straight sum gives 0x57.
TEST_F(Receive, HeaderAcceptance) {
  // The expected page is 0x55 + 1 + (300 >> 8) = 0x57. That value and the one after it are
  // accepted, as are both less the ring size of 10, 0x4d and 0x4e. The other three lie right
  // beside these and are refused.
  struct Case {
    uint8_t next_page;
    bool accepted;
    const char* notice;
    uint8_t curr;  // where the chip would go on: the ring is empty after the frame
  } cases[] = {
      {0x57, true, "next frame inconsistency, 0x57\n", 0x4c},  // expected, but outside the ring
      {0x58, true, "next frame inconsistency, 0x58\n", 0x4c},  // expected + 1
      {0x4d, true, nullptr, 0x4d},                              // expected - ring size
      {0x4e, true, nullptr, 0x4e},                              // expected + 1 - ring size
      {0x4f, false, nullptr, 0x4e},
      {0x56, false, nullptr, 0x4e},
      {0x55, false, nullptr, 0x4e},
  };
  for (const Case& c : cases) {
    board::Layout l;
    l.rx_first_page = 0x4c;
    l.rx_stop_page = 0x56;
    make_open(l);
    // Reading starts on the page after BNRY, so 0x54 directs the library to the frame on 0x55.
    b->chip.set_bnry(0x54);
    auto payload = place(0x55, 0x01, c.next_page, 300, c.curr);
    b->service();
    auto got = b->received();
    auto log = log_texts();
    if (c.accepted) {
      ASSERT_EQ(got.size(), 1u) << int(c.next_page);
      EXPECT_EQ(got[0], payload) << "whole across the ring's end";
      EXPECT_EQ(stats().receive_errors, 0u);
      // 0x57 and 0x58 are not pages of this ring, so reading resumes at the first page; 0x4d and
      // 0x4e are used as they stand.
      uint8_t resume = c.notice ? 0x4c : c.next_page;
      EXPECT_EQ(b->ei->rx_next_page, resume);
      // BNRY trails by one page and wraps with the ring: resuming at 0x4c leaves it on 0x55, the
      // last page, because the stop page is exclusive. Resuming at 0x4d leaves it on 0x4c.
      EXPECT_EQ(b->chip.bnry(), resume == 0x4c ? 0x55 : resume - 1);
    } else {
      EXPECT_TRUE(got.empty()) << int(c.next_page);
      EXPECT_EQ(stats().receive_errors, 1u) << int(c.next_page);
      // Everything up to CURR is dropped.
      EXPECT_EQ(b->ei->rx_next_page, 0x4e);
      EXPECT_EQ(b->chip.bnry(), 0x4d);
    }
    if (c.notice) {
      ASSERT_EQ(log.size(), 1u);
      EXPECT_NE(log[0].find(c.notice), std::string::npos) << log[0];
      // Level 5 is "notice" on the kernel's scale.
      EXPECT_EQ(kp::host::log_lines()[0].level, 5);
    } else {
      EXPECT_TRUE(log.empty()) << int(c.next_page) << ": " << (log.empty() ? "" : log[0]);
    }
  }
}

TEST_F(Receive, FrameRunningPastTheRingEndArrivesWhole) {
  board::Layout l;
  l.rx_first_page = 0x4c;
  l.rx_stop_page = 0x50;
  make_open(l);
  // Three frames of 300 bytes take two pages each: the second starts on the last page.
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < 3; i++) {
    frames.push_back(board::frame_to(kOurAddr, 296, static_cast<uint8_t>(i * 40)));
    ASSERT_TRUE(b->chip.receive(frames.back())) << i;
    // The chip does not fill the page BNRY points to, so this ring has three free pages at best. A
    // second two-page frame would be refused until the first is drained.
    b->service();
  }
  auto got = b->received();
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(got[i], frames[i]) << i;
}

TEST_F(Receive, NoBufferLeavesTheFrameInTheRing) {
  board::Layout l;
  l.msg_level = EI_MSG_RX_ERR;
  make_open(l);
  auto frame = board::frame_to(kOurAddr, 100);
  ASSERT_TRUE(b->chip.receive(frame));
  // Kept for comparison: an unmoved boundary is what stops the chip from reusing the page of a
  // frame that could not be delivered.
  uint8_t bnry = b->chip.bnry();
  // The number of calls so far plus one picks the very next allocation. Later ones succeed, which
  // the second service() call relies on.
  kp::host::fail_call("__netdev_alloc_skb", kp::host::call_count("__netdev_alloc_skb") + 1);
  EXPECT_EQ(b->service(), 1);
  EXPECT_TRUE(b->received().empty());
  EXPECT_EQ(stats().receive_dropped, 1u);
  EXPECT_EQ(b->chip.bnry(), bnry);
  auto log = log_texts();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("Couldn't allocate a sk_buff of size 100\n"), std::string::npos) << log[0];
  // CR 0x22 is page 0 with the chip started, so the failed allocation does not leave the card on
  // another register page.
  EXPECT_EQ(b->chip.trace_names(true).back(), "w CR 22");
  // The event is acknowledged although the frame stays behind, so the frame alone will not cause
  // another interrupt.
  EXPECT_EQ(count_of(b->chip.trace_names(true), "w ISR 05"), 1u);

  // The next receive event finds it still there.
  b->chip.raise(ns8390::ISR_PRX);
  b->service();
  auto got = b->received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], frame);
}

TEST_F(Receive, MismatchedPointersAreReportedWhenAsked) {
  board::Layout l;
  l.msg_level = EI_MSG_RX_POINTERS;
  make_open(l);
  b->chip.set_bnry(0x50);  // the card moved its boundary on its own
  // The library expects to read at 0x4c but follows the card's boundary to 0x51, so the frame is
  // delivered in spite of the mismatch.
  place(0x51, 0x01, 0x52, 100, 0x52);
  b->service();
  auto log = log_texts();
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log[0].find("mismatched read page pointers 51 vs 4c\n"), std::string::npos) << log[0];
  EXPECT_EQ(b->received().size(), 1u);
}

// Outside input from the card must not make the library ask for pages outside its ring.
TEST_F(Receive, PointersOutsideTheRingStayInsideIt) {
  struct Case {
    const char* what;
    uint8_t bnry;      // as the card reports it
    // For the last case, a 100-byte frame on 0x4c is expected to name 0x4d. The ring has 0x80 -
    // 0x4c = 0x34 pages and 0x4d - 0x34 = 0x19, so the value passes the comparison although it
    // lies outside the ring.
    uint8_t next_page;  // of the frame at the ring's first page
  } cases[] = {
      {"boundary below the ring", 0x10, 0x4d},
      {"boundary above the ring", 0xf0, 0x4d},
      {"next page below the ring, matching expected - ring size", 0x7f, 0x19},
  };
  for (const Case& c : cases) {
    make_open();
    b->chip.set_bnry(c.bnry);
    place(0x4c, 0x01, c.next_page, 100, 0x4d);
    b->service();
    // The second drain starts from the pointers the first one left, so a bad page that was merely
    // stored would come into use here.
    b->chip.raise(ns8390::ISR_PRX);
    b->service();
    // GoogleTest evaluates the streamed message only when the check fails, so front() is not
    // called on an empty list.
    EXPECT_TRUE(b->faults.empty()) << c.what << ": " << b->faults.front();
    EXPECT_GE(b->chip.bnry(), 0x4c) << c.what;
    EXPECT_LT(b->chip.bnry(), 0x80) << c.what;
    b->faults.clear();
  }
}

// Reading that resumes at the first page must leave BNRY on the ring's last page, so that the
// chip still stops at the oldest unread frame instead of writing over it.
TEST_F(Receive, FullRingAfterAWrapKeepsUnreadFrames) {
  board::Layout l;
  l.rx_first_page = 0x4c;
  l.rx_stop_page = 0x50;
  make_open(l);
  // Four one-page frames, each drained at once, take CURR through all four pages and back to 0x4c.
  for (int i = 0; i < 4; i++) {
    ASSERT_TRUE(b->chip.receive(board::frame_to(kOurAddr, 100, static_cast<uint8_t>(i))));
    b->service();
  }
  ASSERT_EQ(b->received().size(), 4u);
  ASSERT_EQ(b->ei->rx_next_page, 0x4c);
  // With 0x4b, one below the first page, no page the chip fills would match BNRY. The fourth frame
  // below would be stored, CURR would return to 0x4c, and the full ring would look empty.
  EXPECT_EQ(b->chip.bnry(), 0x4f);

  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < 4; i++) frames.push_back(board::frame_to(kOurAddr, 100, uint8_t(0x40 + i)));
  EXPECT_TRUE(b->chip.receive(frames[0]));
  EXPECT_TRUE(b->chip.receive(frames[1]));
  EXPECT_TRUE(b->chip.receive(frames[2]));
  EXPECT_FALSE(b->chip.receive(frames[3])) << "ring full: the chip reports an overrun";
  b->service();
  auto got = b->received();
  // The frames occupy 0x4c to 0x4e, and the fourth is stopped by BNRY on 0x4f.
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(got[i], frames[i]) << i;
  EXPECT_EQ(stats().receive_overruns, 1u);
}

// --- service loop ----------------------------------------------------------------------------

TEST_F(Receive, NothingPendingWritesOnlyThePageSelect) {
  make_open();
  EXPECT_EQ(b->service(), 0);
  // CR 0x20 has neither the start nor the stop bit, so it selects page 0 without changing whether
  // the chip runs.
  EXPECT_EQ(b->chip.trace_names(), (Strings{"w CR 20", "r ISR"}));
}

TEST_F(Receive, StoppedDeviceHasItsInterruptsAcknowledged) {
  make_open();
  ASSERT_TRUE(b->chip.receive(board::frame_to(kOurAddr, 100)));
  b->set_running(false);
  b->chip.clear_trace();
  EXPECT_EQ(b->service(), 1);
  // The status that was read is written back, which drops the interrupt request; the frame itself
  // stays unread.
  EXPECT_EQ(b->chip.trace_names(), (Strings{"w CR 20", "r ISR", "w ISR 01"}));
  auto lines = kp::host::log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 4);
  EXPECT_NE(lines[0].text.find("interrupt from stopped card\n"), std::string::npos);
  EXPECT_TRUE(b->received().empty());
}

TEST_F(Receive, PassLimitReportsOnlyWhenAsked) {
  struct Case {
    const char* what;
    uint32_t msg_level;
    bool absent_card;
    const char* warning;
    bool acknowledged;
  } cases[] = {
      {"stuck RDC, reporting", EI_MSG_INTR, false,
       "Too much work at interrupt, status 0x40\n", true},
      {"stuck RDC, quiet", 0, false, nullptr, false},
      {"card gone, reporting", EI_MSG_INTR, true, nullptr, true},
  };
  for (const Case& c : cases) {
    board::Layout l;
    l.msg_level = c.msg_level;
    make_open(l);
    if (c.absent_card) b->chip.set_absent(true);
    else b->chip.set_stuck_isr_bits(ns8390::ISR_RDC);
    EXPECT_EQ(b->service(), 1) << c.what;
    Strings trace = b->chip.trace_names();
    // One status read at entry and one after each of the 11 passes (the overrun recovery of a
    // card that reads 0xff reads ISR too).
    size_t pass_reads = 0;
    // The entry read follows CR 0x20 and the recovery's read follows an RBCR1 write, so pairing
    // with CR 0x22 counts only the reads that end a pass. Starting at 1 keeps i - 1 in range.
    for (size_t i = 1; i < trace.size(); i++)
      if (trace[i] == "r ISR" && trace[i - 1] == "w CR 22") pass_reads++;
    EXPECT_EQ(pass_reads, 11u) << c.what;
    auto log = log_texts();
    if (c.warning) {
      ASSERT_EQ(log.size(), 1u) << c.what;
      EXPECT_NE(log[0].find(c.warning), std::string::npos) << log[0];
    } else {
      // A missing card may cause other messages; only this warning is ruled out.
      for (auto& line : log) EXPECT_EQ(line.find("Too much work"), std::string::npos) << line;
    }
    // 0x3f covers the six lowest status bits and leaves out RDC (0x40). With reporting on it is
    // written even for the absent card, whose warning is withheld.
    EXPECT_EQ(trace.back() == "w ISR 3f", c.acknowledged) << c.what << ": " << trace.back();
  }
}

TEST_F(Receive, TallyAndRemoteDmaEvents) {
  make_open();
  // Only 0x80 has the top bit that raises CNT; the two small tallies are collected along with it.
  b->chip.set_tallies(0x80, 2, 3);
  b->chip.raise(ns8390::ISR_RDC);
  EXPECT_EQ(b->service(), 1);
  EXPECT_EQ(stats().receive_frame_errors, 0x80u);
  EXPECT_EQ(stats().receive_crc_errors, 2u);
  EXPECT_EQ(stats().receive_missed, 3u);
  EXPECT_EQ(b->chip.isr(), 0);
  Strings writes = b->chip.trace_names(true);
  // CNT (0x20) and RDC (0x40) are acknowledged by separate writes, each once.
  EXPECT_EQ(count_of(writes, "w ISR 20"), 1u);
  EXPECT_EQ(count_of(writes, "w ISR 40"), 1u);
}

TEST_F(Receive, LineErrorsReachTheStatistics) {
  make_open();
  // The 128th error sets the tally's top bit and raises CNT, and 130 stays below 255, where the
  // tally stops counting.
  for (int i = 0; i < 130; i++) b->chip.receive_crc_error();
  b->chip.receive_alignment_error();
  b->service();
  // Tallies clear when read, so errors already collected by service() are not added a second time
  // here.
  ei_get_stats(b->dev);
  EXPECT_EQ(stats().receive_crc_errors, 130u);
  EXPECT_EQ(stats().receive_frame_errors, 1u);
}

TEST_F(Receive, PollServesWithTheLineDisabled) {
  make_open();
  b->connect_irq();
  auto frame = board::frame_to(kOurAddr, 100);
  kp::host::set_irq_handler(5, nullptr, nullptr);  // no handler: only the poll serves the chip
  ASSERT_TRUE(b->chip.receive(frame));
  b->dev->ops->poll(b->dev);
  auto got = b->received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], frame);
  // Zero means that the poll matched each disabling of the line with an enabling.
  EXPECT_EQ(kp::host::irq_disable_depth(5), 0);
}

TEST_F(Receive, InterruptLineDeliversFramesAsTheyArrive) {
  make_open();
  b->connect_irq();
  auto frame = board::frame_to(kOurAddr, 100);
  ASSERT_TRUE(b->chip.receive(frame));
  // The handler has already run inside receive(), so no service() call is needed.
  auto got = b->received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], frame);
  // An event during a transmission is served when the transmit path enables the line again.
  b->send(board::frame_to(kBroadcast, 100));
  b->chip.complete_tx();
  EXPECT_EQ(stats().packets_transmitted, 1u);
  // One run for the received frame and one for the completed transmission.
  EXPECT_EQ(kp::host::irq_handler_runs(5), 2u);
}

// --- overrun recovery ------------------------------------------------------------------------

class Overrun : public Receive {
 protected:
  // Fills the ring until the chip reports an overwrite; returns the frames stored.
  std::vector<std::vector<uint8_t>> fill() {
    // 200 bytes and the header fit in one page, so a ring of n pages stores n - 1 frames: seven
    // for the eight-page rings below. The bound of 100 only ends the loop if no overrun is ever
    // reported.
    std::vector<std::vector<uint8_t>> stored;
    for (int i = 0; i < 100; i++) {
      auto f = board::frame_to(kOurAddr, 200, static_cast<uint8_t>(i));
      if (!b->chip.receive(f)) break;
      stored.push_back(f);
    }
    EXPECT_TRUE(b->chip.isr() & ns8390::ISR_OVW);
    return stored;
  }
};

TEST_F(Overrun, RecoveryDrainsInLoopbackAndRestartsACutTransmission) {
  board::Layout l;
  l.rx_first_page = 0x4c;
  // Seven frames are within the nine that one drain takes, so a single service() call can empty
  // the ring.
  l.rx_stop_page = 0x54;
  make_open(l);
  auto out = board::frame_to(kBroadcast, 100, 0x21);
  b->send(out);
  ASSERT_TRUE(b->chip.transmitting());
  auto stored = fill();
  b->chip.clear_trace();
  uint64_t waited = kp::host::delayed_nanoseconds();

  EXPECT_EQ(b->service(), 1);

  Strings writes = b->chip.trace_names();
  // CR is read before the stop to learn whether a frame was being sent, and ISR after it to learn
  // whether that frame finished. TCR 0x02 selects loopback before the chip is started again, which
  // keeps the wire out while the ring is drained.
  Strings head = {"w CR 20", "r ISR", "r CR", "w CR 21", "w RBCR0 00", "w RBCR1 00",
                  "r ISR",   "w TCR 02", "w CR 22"};
  ASSERT_GE(writes.size(), head.size());
  EXPECT_EQ(Strings(writes.begin(), writes.begin() + static_cast<long>(head.size())), head);
  auto tail = std::find(writes.begin(), writes.end(), "w ISR 10");
  ASSERT_NE(tail, writes.end());
  // Normal mode has to return before CR 0x26 starts the transmission, because the loopback setting
  // in force at the start applies to the whole frame.
  EXPECT_EQ(*(tail + 1), "w TCR 00");
  EXPECT_EQ(*(tail + 2), "w CR 26");
  // The recovery has to wait at least 10 ms; the difference leaves out delays from opening the
  // device.
  EXPECT_GE(kp::host::delayed_nanoseconds() - waited, 10'000'000u);
  EXPECT_EQ(stats().receive_overruns, 1u);
  EXPECT_EQ(b->chip.dropped_transmissions, 1);

  auto got = b->received();
  EXPECT_EQ(got, stored);
  ASSERT_TRUE(b->chip.transmitting()) << "sent again";
  b->chip.complete_tx();
  b->service();
  // The cut attempt put nothing on the wire, so the frame appears, and is counted, exactly once.
  ASSERT_EQ(b->chip.sent.size(), 1u);
  EXPECT_EQ(b->chip.sent[0].bytes, out);
  EXPECT_EQ(stats().packets_transmitted, 1u);
  EXPECT_EQ(b->chip.tcr(), 0x00);
}

TEST_F(Overrun, NoRestartWhenTheTransmissionFinished) {
  struct Case {
    const char* what;
    bool transmitting;
  } cases[] = {{"frame finished at the stop", true}, {"nothing being sent", false}};
  for (const Case& c : cases) {
    board::Layout l;
    l.rx_first_page = 0x4c;
    l.rx_stop_page = 0x54;
    make_open(l);
    // The stop now completes the frame and sets PTX, which the recovery sees in ISR. Restarting it
    // would send the same frame twice.
    b->chip.set_finish_tx_on_stop(true);
    if (c.transmitting) b->send(board::frame_to(kBroadcast, 100));
    auto stored = fill();
    b->chip.clear_trace();
    EXPECT_EQ(b->service(), 1);
    Strings writes = b->chip.trace_names(true);
    EXPECT_EQ(count_of(writes, "w CR 26"), 0u) << c.what;
    EXPECT_EQ(b->received(), stored) << c.what;
    EXPECT_EQ(b->chip.sent.size(), c.transmitting ? 1u : 0u) << c.what;
    EXPECT_EQ(stats().packets_transmitted, c.transmitting ? 1u : 0u) << c.what;
    // The flag is clear when service() returns, so the completion was handled in the same call as
    // the overrun.
    EXPECT_FALSE(b->ei->flags & EI_TX_ACTIVE) << c.what;
  }
}

}  // namespace
}  // namespace ethring_test
