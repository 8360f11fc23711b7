// Shared set-up of the ethring host tests: a fresh platform model and one test board per test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kp/delay.h"
#include "kp/etherdevice.h"
#include "kp_host/devices.h"
#include "kp_host/model.h"
#include "kp_host/net.h"
#include "test_board.h"

extern unsigned int msg_enable;

namespace ethring_test {

using kp::host::log_texts;

inline const uint8_t kOurAddr[6] = {0x00, 0x00, 0xc0, 0x12, 0x34, 0x56};
inline const uint8_t kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

class Ethring : public ::testing::Test {
 protected:
  void SetUp() override {
    kp::host::reset();
    kp::host::reset_irq_lines();
    msg_enable = 0;
  }
  void TearDown() override {
    if (b) {
      EXPECT_TRUE(b->faults.empty()) << b->faults.front();
      EXPECT_EQ(b->chip.bad_page_selects, 0);
      EXPECT_EQ(b->chip.writes_to_sending_buffer, 0);
      // Whenever the library lets go of the chip, register page 0 is selected.
      EXPECT_EQ(b->chip.cr() & ns8390::CR_PS_MASK, ns8390::CR_PAGE0);
      if (b->ei) EXPECT_FALSE(spin_is_locked(&b->ei->register_page_lock));
    }
    b.reset();
    auto misuse = kp::host::misuse();
    EXPECT_TRUE(misuse.empty()) << misuse.front();
  }

  board::TestBoard& make(const board::Layout& layout = board::Layout()) {
    if (b) {
      EXPECT_TRUE(b->faults.empty()) << b->faults.front();
      b.reset();
    }
    b = std::make_unique<board::TestBoard>(layout);
    return *b;
  }
  // A board whose interface is up, with the open's register traffic cleared.
  board::TestBoard& make_open(const board::Layout& layout = board::Layout()) {
    make(layout);
    b->open();
    b->chip.clear_trace();
    kp::host::clear_log();
    return *b;
  }

  const netdev_stats& stats() { return b->dev->device_stats; }

  std::unique_ptr<board::TestBoard> b;
};

}  // namespace ethring_test
