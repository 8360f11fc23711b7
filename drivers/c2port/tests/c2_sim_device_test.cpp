// The simulated device checked on its own, with line sequences written out by hand, so that the
// core's tests do not rest on a decoder that shares the core's mistakes.
#include "c2_sim_device.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using c2sim::Device;
using c2sim::FrameKind;

// Plays a frame given as text: 'S' strobe with C2D released, '0'/'1' host drives the bit and
// strobes, 'R' strobe and sample (appends the sampled bit to the result), 'r' release C2D.
std::string play(Device& dev, const std::string& script) {
  std::string sampled;
  for (char c : script) {
    switch (c) {
      case '0':
      case '1':
        dev.set_c2d_direction(0);
        dev.set_c2d(c - '0');
        dev.set_c2ck(0);
        dev.set_c2ck(1);
        break;
      case 'r':
        dev.set_c2d_direction(1);
        break;
      case 'S':
      case 'R':
        dev.set_c2ck(0);
        dev.set_c2ck(1);
        if (c == 'R') sampled += dev.get_c2d() ? '1' : '0';
        break;
    }
  }
  return sampled;
}

Device fresh() {
  Device dev(1024);
  dev.set_c2ck(1);
  dev.set_c2d_direction(1);
  return dev;
}

TEST(C2SimDevice, DecodesAddressWriteThenDataReadOfDeviceId) {
  Device dev = fresh();
  dev.behaviour().device_id = 0x0F;
  // Address write of REVID (0x01): start, instruction 11, address bits low first, stop.
  play(dev, "S" "11" "10000000" "rS");
  // Data read: start, instruction 00, length 00, one wait strobe, eight data bits, stop.
  dev.behaviour().rev_id = 0xA6;
  const std::string bits = play(dev, "S" "00" "00" "rR" "RRRRRRRR" "S");
  EXPECT_EQ(bits, "1" "01100101");  // answer bit, then 0xA6 low bit first
  ASSERT_EQ(dev.frames().size(), 2u);
  EXPECT_EQ(dev.frames()[0].kind, FrameKind::AddressWrite);
  EXPECT_EQ(dev.frames()[0].value, 0x01);
  EXPECT_EQ(dev.frames()[1].kind, FrameKind::DataRead);
  EXPECT_EQ(dev.frames()[1].value, 0xA6);
  EXPECT_EQ(dev.frames()[1].wait_strobes, 1u);
  EXPECT_TRUE(dev.frames()[1].stopped);
  EXPECT_EQ(dev.strobes(), 12u + 15u);
  EXPECT_TRUE(dev.violations().empty()) << dev.violations().front();
}

TEST(C2SimDevice, AddressReadGivesStatusAfterFpdatWrite) {
  Device dev = fresh();
  dev.behaviour().in_busy_reads = 1;
  play(dev, "S" "11" "00101101" "rS");  // FPDAT 0xB4
  EXPECT_EQ(play(dev, "S" "01" "r" "RRRRRRRR" "S"), "00000000");
  // A data write of 0x06 (not enabled: the flash interface ignores it, InBusy still shows).
  EXPECT_EQ(play(dev, "S" "10" "00" "01100000" "r" "R" "S"), "1");
  EXPECT_EQ(play(dev, "S" "01" "r" "RRRRRRRR" "S"), "01000000");  // InBusy
  EXPECT_EQ(play(dev, "S" "01" "r" "RRRRRRRR" "S"), "00000000");  // cleared
  EXPECT_EQ(dev.fpdat_writes(), std::vector<uint8_t>{0x06});
  EXPECT_TRUE(dev.violations().empty()) << dev.violations().front();
}

TEST(C2SimDevice, HostTakingC2dBackEndsAnUnansweredFrame) {
  Device dev = fresh();
  dev.behaviour().silent = true;
  // Data read with three unanswered wait strobes, then a new address write begins: its start
  // strobe looks like a fourth wait strobe until the host drives C2D again.
  EXPECT_EQ(play(dev, "S" "00" "00" "rRRR"), "000");
  play(dev, "S" "11" "00000000" "rS");
  ASSERT_EQ(dev.frames().size(), 2u);
  EXPECT_EQ(dev.frames()[0].kind, FrameKind::DataRead);
  EXPECT_EQ(dev.frames()[0].wait_strobes, 3u);
  EXPECT_FALSE(dev.frames()[0].stopped);
  EXPECT_FALSE(dev.frames()[0].answered);
  EXPECT_EQ(dev.frames()[1].kind, FrameKind::AddressWrite);
  EXPECT_TRUE(dev.frames()[1].stopped);
  EXPECT_TRUE(dev.violations().empty()) << dev.violations().front();
}

TEST(C2SimDevice, AnAnswerOnTheStrobeTheHostMeantAsAStartGoesUnseen) {
  Device dev = fresh();
  dev.behaviour().answer_after = 3;
  // The host waits three strobes, gives up, and starts an address write: the device raises C2D
  // on that start strobe, but the host takes C2D back at once.
  EXPECT_EQ(play(dev, "S" "00" "00" "rRRR"), "000");
  play(dev, "S" "11" "00000000" "rS");
  ASSERT_EQ(dev.frames().size(), 2u);
  EXPECT_FALSE(dev.frames()[0].answered);
  EXPECT_FALSE(dev.frames()[0].stopped);
  EXPECT_EQ(dev.frames()[1].kind, FrameKind::AddressWrite);
  EXPECT_TRUE(dev.frames()[1].stopped);
  EXPECT_TRUE(dev.violations().empty()) << dev.violations().front();
}

TEST(C2SimDevice, AnFpdatByteWrittenWithoutAnInBusyPollIsReported) {
  Device dev = fresh();
  play(dev, "S" "11" "00101101" "rS");                // FPDAT
  play(dev, "S" "10" "00" "01100000" "r" "R" "S");    // 0x06
  play(dev, "S" "10" "00" "11100000" "r" "R" "S");    // 0x07, InBusy never looked at
  EXPECT_EQ(dev.fpdat_writes(), std::vector<uint8_t>{0x06});
  EXPECT_EQ(dev.violations().size(), 1u);
  dev.clear_log();
  play(dev, "S" "01" "r" "RRRRRRRR" "S");             // status read: InBusy clears
  play(dev, "S" "10" "00" "11100000" "r" "R" "S");
  EXPECT_EQ(dev.fpdat_writes(), std::vector<uint8_t>{0x07});
  EXPECT_TRUE(dev.violations().empty()) << dev.violations().front();
}

TEST(C2SimDevice, ReportsLineMisuse) {
  struct Case {
    const char* what;
    const char* script;
  } cases[] = {
      {"start strobe while the host drives C2D", "1"},
      {"stop strobe while the host drives C2D", "S" "11" "00000000" "1"},
  };
  for (const auto& c : cases) {
    Device dev = fresh();
    play(dev, c.script);
    EXPECT_FALSE(dev.violations().empty()) << c.what;
  }
}

TEST(C2SimDevice, ClockHeldLowForTwentyMicrosecondsResets) {
  Device dev = fresh();
  uint64_t now = 0;
  dev.set_clock([&] { return now; });
  dev.set_c2ck(0);
  now += 19;
  dev.set_c2ck(1);
  EXPECT_EQ(dev.resets(), 0u);
  EXPECT_EQ(dev.strobes(), 1u);
  dev.set_c2ck(0);
  now += 20;
  dev.set_c2ck(1);
  EXPECT_EQ(dev.resets(), 1u);
  EXPECT_EQ(dev.strobes(), 1u);
}

}  // namespace
