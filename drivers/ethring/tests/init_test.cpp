// Allocation, chip initialisation, the receive filter, open, close and statistics.
#include <array>
#include <cstdio>
#include <cstring>

#include "fixture.h"

namespace ethring_test {
namespace {

using Strings = std::vector<std::string>;

// Exact register writes of NS8390_init without start on the default layout; traces are compared as
// whole sequences, so order counts. CR 21 is remote DMA off plus stop on page 0, DCR 48 is normal
// operation with the FIFO threshold, RCR 20 is monitor mode and TCR 02 internal loopback. CR 61
// must come before the PAR writes, because PAR0 shares offset 1 with PSTART and only the page bits
// tell them apart; the last CR 21 returns to page 0.
const Strings kInitStopped = {
    "w CR 21",   "w DCR 48",   "w RBCR0 00", "w RBCR1 00", "w RCR 20",   "w TCR 02",
    "w TPSR 40", "w PSTART 4c", "w BNRY 7f", "w PSTOP 80", "w ISR ff",   "w IMR 00",
    "w CR 61",   "w PAR0 00",  "w PAR1 00",  "w PAR2 c0",  "w PAR3 12",  "w PAR4 34",
    "w PAR5 56", "w CURR 4c",  "w CR 21"};

// What a start adds. IMR 3f enables the causes from ISR_PRX to ISR_CNT and leaves out ISR_RDC
// (40). CR 22 starts the chip, TCR 00 ends the loopback, and RCR 04 accepts broadcast. CR 60 and
// CR 20 carry neither STP nor STA: they only switch pages around the MAR writes.
const Strings kStartAndEmptyFilter = {
    "w ISR ff",  "w IMR 3f",  "w CR 22",   "w TCR 00",  "w RCR 04",  "w CR 60",
    "w MAR0 00", "w MAR1 00", "w MAR2 00", "w MAR3 00", "w MAR4 00", "w MAR5 00",
    "w MAR6 00", "w MAR7 00", "w CR 20",   "w RCR 04"};

// The first list is taken by value, so appending to it leaves the shared constants unchanged.
Strings concat(Strings a, const Strings& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(Ethring, AllocationGivesZeroedRecordWithTheOperationsTable) {
  netdev* dev = __alloc_ei_netdev(0);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->private_size, static_cast<int>(sizeof(ei_private)));
  EXPECT_EQ(dev->ops, &ei_netdev_ops);
  const unsigned char* p = static_cast<const unsigned char*>(netdev_priv(dev));
  // Stops at the first byte that is not zero; its number can be looked up among the offset
  // assertions in ethring.h, where 72 is flags, for instance.
  for (size_t i = 0; i < sizeof(ei_private); i++) ASSERT_EQ(p[i], 0) << "byte " << i;
  EXPECT_FALSE(spin_is_locked(&ei_priv(dev)->register_page_lock));
  free_netdev(dev);

  netdev* with_board = __alloc_ei_netdev(40);
  ASSERT_NE(with_board, nullptr);
  EXPECT_EQ(with_board->private_size, static_cast<int>(sizeof(ei_private) + 40));
  free_netdev(with_board);
}

TEST_F(Ethring, OperationsTableFillsExactlyItsSlots) {
  const netdev_ops& ops = ei_netdev_ops;
  EXPECT_EQ(ops.open, ei_open);
  EXPECT_EQ(ops.close, ei_close);
  EXPECT_EQ(ops.start_xmit, ei_start_xmit);
  EXPECT_EQ(ops.set_receive_mode, ei_set_multicast_list);
  EXPECT_EQ(ops.set_mac_addr, eth_mac_addr);
  EXPECT_EQ(ops.validate_addr, eth_validate_addr);
  EXPECT_EQ(ops.change_mtu, eth_change_mtu);
  EXPECT_EQ(ops.tx_timeout, ei_tx_timeout);
  EXPECT_EQ(ops.get_stats, ei_get_stats);
  EXPECT_EQ(ops.poll, ei_poll);
  // The null checks catch an entry that has landed in a slot meant to stay empty.
  EXPECT_EQ(ops.init, nullptr);
  EXPECT_EQ(ops.uninit, nullptr);
  EXPECT_EQ(ops.get_stats64, nullptr);
  EXPECT_EQ(ops.change_carrier, nullptr);
}

TEST_F(Ethring, AllocationFailureReturnsNullQuietly) {
  kp::host::fail_call("alloc_netdev_mqs", 1);
  EXPECT_EQ(__alloc_ei_netdev(0), nullptr);
  EXPECT_TRUE(kp::host::log_lines().empty());
}

// The banner appears once per load, and only for bit 0 of msg_enable.
TEST_F(Ethring, VersionBannerOnlyForBitZeroAndOnlyOnce) {
  // The silent values must run first: the banner comes once per load, so silence after it has been
  // printed would prove nothing. The value 2 shows that a different bit does not trigger it.
  for (unsigned value : {0u, 2u}) {
    msg_enable = value;
    free_netdev(__alloc_ei_netdev(0));
    EXPECT_TRUE(kp::host::log_lines().empty()) << "msg_enable " << value;
  }
  msg_enable = 1;
  free_netdev(__alloc_ei_netdev(0));
  free_netdev(__alloc_ei_netdev(0));
  auto lines = kp::host::log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 6);
  EXPECT_NE(lines[0].text.find("1.10"), std::string::npos);
  EXPECT_EQ(lines[0].text.back(), '\n');
}

TEST_F(Ethring, ModuleLoadsWithItsReadOnlyParameter) {
  // The 5 does not leak into later tests, since the fixture's SetUp sets msg_enable back to 0.
  ASSERT_EQ(kp::host::load_module(&__this_module, "msg_enable=5"), 0);
  EXPECT_EQ(msg_enable, 5u);
  EXPECT_EQ(kp::host::read_parameter_file(&__this_module, "msg_enable"), "5");
  EXPECT_NE(kp::host::write_parameter_file(&__this_module, "msg_enable", "1"), 0);
  EXPECT_EQ(kp::host::unload_module(&__this_module), 0);
}

TEST_F(Ethring, InitialisationWithoutStartLeavesTheChipStopped) {
  make();
  NS8390_init(b->dev, 0);
  EXPECT_EQ(b->chip.trace_names(), kInitStopped);
  EXPECT_EQ(b->chip.cr(), 0x21);
  EXPECT_EQ(b->chip.imr(), 0x00);
  EXPECT_EQ(b->chip.tcr(), 0x02);
  EXPECT_EQ(b->chip.rcr(), 0x20);
  // Empty ring: BNRY is the page before CURR, cyclically.
  EXPECT_EQ(b->chip.curr(), 0x4c);
  EXPECT_EQ(b->chip.bnry(), 0x7f);
  // The library's read position equals the chip's write position, CURR, which is how an empty ring
  // looks from the software side. BNRY is 7f because the page before 4c wraps round to the last
  // ring page, stop page 80 less one.
  EXPECT_EQ(b->ei->rx_next_page, 0x4c);
}

TEST_F(Ethring, InitialisationWithStartProgramsTheFilterToo) {
  make();
  NS8390_init(b->dev, 1);
  EXPECT_EQ(b->chip.trace_names(), concat(kInitStopped, kStartAndEmptyFilter));
  EXPECT_TRUE(b->chip.started());
  EXPECT_EQ(b->chip.imr(), 0x3f);
}

TEST_F(Ethring, DataConfigurationFollowsTheTransferWidth) {
  struct Case {
    bool word_mode, big_endian;
    // Every case holds 48 (FT1 40 plus LS 08). Word mode adds WTS 01, and big-endian adds BOS 02
    // only together with word mode, so the second case stays 48 and the last is 4b.
    uint8_t dcr;
  } cases[] = {{false, false, 0x48}, {false, true, 0x48}, {true, false, 0x49}, {true, true, 0x4b}};
  for (const Case& c : cases) {
    board::Layout l;
    l.word_mode = c.word_mode;
    l.big_endian_words = c.big_endian;
    make(l);
    NS8390_init(b->dev, 0);
    EXPECT_EQ(b->chip.dcr(), c.dcr) << c.word_mode << c.big_endian;
  }
}

TEST_F(Ethring, InitialisationClearsTheTransmitState) {
  make_open();
  b->send(board::frame_to(kBroadcast, 100));
  b->send(board::frame_to(kBroadcast, 100));
  // Two frames are needed to occupy both transmit buffers. Without this check the zero lengths
  // below could pass on buffers that were never used.
  ASSERT_NE(b->ei->tx2_length, 0);
  NS8390_init(b->dev, 0);
  EXPECT_EQ(b->ei->tx1_length, 0);
  EXPECT_EQ(b->ei->tx2_length, 0);
  EXPECT_FALSE(b->ei->flags & EI_TX_ACTIVE);
}

TEST_F(Ethring, AddressReadBackReportsAMismatchAndCarriesOn) {
  board::Layout l;
  l.msg_level = EI_MSG_HW_ADDR_CHECK;
  make(l);
  // PAR3 now reads back ee instead of the address byte 12, so exactly one of the six comparisons
  // fails, and the message carries index 3.
  b->chip.set_stuck_par(3, 0xee);
  NS8390_init(b->dev, 0);
  auto log = log_texts();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("Hw. address read/write mismap 3\n"), std::string::npos) << log[0];
  EXPECT_EQ(kp::host::log_lines()[0].level, 3);
  // With the check enabled, each address byte is read back right after its write, while page 1 is
  // still selected. The sequence runs on past the mismatch to PAR5, CURR and the return to page 0.
  Strings expected = {"w CR 61"};
  for (int i = 0; i < 6; i++) {
    char write[16];
    snprintf(write, sizeof write, "w PAR%d %02x", i, l.hw_addr[i]);
    expected.push_back(write);
    expected.push_back("r PAR" + std::to_string(i));
  }
  expected.push_back("w CURR 4c");
  expected.push_back("w CR 21");
  Strings trace = b->chip.trace_names();
  // Only the end of the trace is compared: 15 entries, made of one page switch, six write and read
  // pairs, CURR and the final CR.
  Strings tail(trace.end() - static_cast<long>(expected.size()), trace.end());
  EXPECT_EQ(tail, expected);
}

// --- receive filter --------------------------------------------------------------------------

struct FilterCase {
  const char* what;
  unsigned if_flags;
  std::vector<std::array<uint8_t, 6>> groups;
  std::array<uint8_t, 8> mar;
  // Built from RCR_AB 04, RCR_AM 08 and RCR_PRO 10: 1c is all three, 0c is broadcast and
  // multicast, 04 is broadcast alone.
  uint8_t rcr;
};

// Owns the address entries that the device's multicast list links to, so they must be unlinked
// before either side is destroyed.
class Filter : public Ethring {
 protected:
  void add_groups(const std::vector<std::array<uint8_t, 6>>& groups) {
    // Sized before any entry is linked, because a vector that reallocates later would move the
    // nodes and leave the list pointing at freed memory. For the same reason, entries from an
    // earlier call must be unlinked first.
    entries.resize(groups.size());
    for (size_t i = 0; i < groups.size(); i++) {
      memcpy(entries[i].addr, groups[i].data(), 6);
      list_add_tail(&entries[i].list, &b->dev->multicast_list);
      b->dev->multicast_count++;
    }
  }
  void TearDown() override {
    // Unlinking writes to the neighbouring nodes, including the list head inside the device, so it
    // has to happen before the base TearDown destroys the board.
    for (auto& e : entries) list_del_init(&e.list);
    Ethring::TearDown();
  }
  std::vector<netdev_hw_addr> entries;
};

TEST_F(Filter, ModesAndHashBits) {
  const std::array<uint8_t, 8> all = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  const std::array<uint8_t, 8> none = {};
  const std::array<uint8_t, 6> group1 = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
  // The single group sets filter bit 31, which is bit 7 of byte 3 (3 * 8 + 7), hence 80 in MAR3.
  // Promiscuous mode also opens all 64 hash bits.
  const FilterCase cases[] = {
      {"promiscuous", IFF_PROMISC, {}, all, 0x1c},
      {"promiscuous beats a list", IFF_PROMISC | IFF_ALLMULTI, {group1}, all, 0x1c},
      {"all multicast", IFF_ALLMULTI, {}, all, 0x0c},
      {"one group", 0, {group1}, {0, 0, 0, 0x80, 0, 0, 0, 0}, 0x0c},
      {"nothing", 0, {}, none, 0x04},
  };
  for (const FilterCase& c : cases) {
    // make_open destroys the previous board, and with it the list head these entries still link
    // to.
    for (auto& e : entries) list_del_init(&e.list);
    make_open();
    add_groups(c.groups);
    b->dev->if_flags = c.if_flags;
    ei_set_multicast_list(b->dev);
    std::array<uint8_t, 8> mar;
    memcpy(mar.data(), b->chip.mar(), 8);
    EXPECT_EQ(mar, c.mar) << c.what;
    EXPECT_EQ(b->chip.rcr(), c.rcr) << c.what;
    EXPECT_EQ(memcmp(b->ei->multicast_filter, c.mar.data(), 8), 0) << c.what;
    EXPECT_EQ(b->chip.cr() & 0xc0, 0) << "page 0 selected afterwards: " << c.what;
  }
}

TEST_F(Filter, ChipTakesFramesForTheJoinedGroupOnly) {
  make_open();
  add_groups({{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}});
  ei_set_multicast_list(b->dev);
  const uint8_t member[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
  // The filter works on hash bits, not whole addresses, so this group has to fall on a different
  // bit from the joined one; a group sharing the bit would be accepted too.
  const uint8_t other[6] = {0x01, 0x00, 0x5e, 0x7f, 0x00, 0x09};
  EXPECT_TRUE(b->chip.receive(board::frame_to(member, 80)));
  EXPECT_FALSE(b->chip.receive(board::frame_to(other, 80)));
  EXPECT_TRUE(b->chip.receive(board::frame_to(kBroadcast, 80)));
  EXPECT_TRUE(b->chip.receive(board::frame_to(kOurAddr, 80)));
}

TEST_F(Filter, StoppedDeviceSkipsOnlyTheFirstReceiveModeWrite) {
  make_open();
  ei_set_multicast_list(b->dev);
  Strings running = b->chip.trace_names();
  b->set_running(false);
  b->chip.clear_trace();
  ei_set_multicast_list(b->dev);
  Strings stopped = b->chip.trace_names();
  // Guards front() and begin() + 1 below, which need at least one entry.
  ASSERT_FALSE(running.empty());
  EXPECT_EQ(running.front(), "w RCR 04");
  EXPECT_EQ(Strings(running.begin() + 1, running.end()), stopped);
}

// --- open, close, statistics -----------------------------------------------------------------

TEST_F(Ethring, OpenSetsAWatchdogTimeoutOnlyWhenThereIsNone) {
  struct Case {
    int before, after;
  } cases[] = {{0, 200}, {-5, 200}, {500, 500}, {1, 1}};
  for (const Case& c : cases) {
    make();
    b->dev->watchdog_timeout = c.before;
    EXPECT_EQ(b->open(), 0);
    EXPECT_EQ(b->dev->watchdog_timeout, c.after) << c.before;
  }
}

TEST_F(Ethring, OpenStartsChipAndQueueWithInterruptsBackOn) {
  make();
  // Stopped beforehand, so that a running queue afterwards can only come from the open.
  netif_stop_queue(b->dev);
  EXPECT_EQ(b->open(), 0);
  EXPECT_TRUE(b->chip.started());
  EXPECT_EQ(b->chip.imr(), 0x3f);
  EXPECT_EQ(b->chip.tcr(), 0x00);
  EXPECT_FALSE(netif_queue_stopped(b->dev));
  EXPECT_FALSE(b->ei->flags & EI_IRQ_MASKED);
  EXPECT_TRUE(kp::host::local_irqs_enabled());
}

TEST_F(Ethring, CloseStopsChipAndQueueAndOpenRestartsWithAnEmptyRing) {
  make_open();
  // No service runs before the close, so the frame is still in the ring and CURR has moved on from
  // 4c. The reopen must discard it by resetting both pointers.
  b->chip.receive(board::frame_to(kOurAddr, 100));
  EXPECT_EQ(b->close(), 0);
  EXPECT_EQ(b->chip.cr(), 0x21);
  EXPECT_EQ(b->chip.imr(), 0x00);
  EXPECT_TRUE(netif_queue_stopped(b->dev));

  EXPECT_EQ(b->open(), 0);
  EXPECT_TRUE(b->chip.started());
  EXPECT_EQ(b->chip.curr(), 0x4c);
  EXPECT_EQ(b->chip.bnry(), 0x7f);
  EXPECT_EQ(b->service(), 0);  // nothing pending: the old frame is gone
  EXPECT_TRUE(b->received().empty());
}

TEST_F(Ethring, StatisticsOfAStoppedDeviceTouchNoRegister) {
  make();
  // Nonzero tallies make the zero statistics below meaningful: they stay in the chip, unread.
  b->chip.set_tallies(3, 1, 7);
  netdev_stats* s = ei_get_stats(b->dev);
  EXPECT_EQ(s, &b->dev->device_stats);
  EXPECT_TRUE(b->chip.trace.empty());
  EXPECT_EQ(s->receive_frame_errors, 0u);
  EXPECT_EQ(s->receive_missed, 0u);
}

TEST_F(Ethring, StatisticsFoldInTheTallyCounters) {
  make_open();
  // Three different values, so that a swapped pair of counters would show.
  b->chip.set_tallies(3, 1, 7);
  netdev_stats* s = ei_get_stats(b->dev);
  EXPECT_EQ(s->receive_frame_errors, 3u);
  EXPECT_EQ(s->receive_crc_errors, 1u);
  EXPECT_EQ(s->receive_missed, 7u);
  EXPECT_EQ(b->chip.trace_names(), (Strings{"r CNTR0", "r CNTR1", "r CNTR2"}));
  // The chip cleared its counters when they were read: nothing is counted twice.
  ei_get_stats(b->dev);
  // The pointer still refers to the device's own record, so it shows the second call's result.
  // Counting twice would give 6 here, and overwriting instead of adding would give 0.
  EXPECT_EQ(s->receive_frame_errors, 3u);
  EXPECT_EQ(s->receive_missed, 7u);
  EXPECT_TRUE(kp::host::local_irqs_enabled());
}

}  // namespace
}  // namespace ethring_test
