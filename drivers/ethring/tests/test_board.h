// A minimal NS8390 board for the host tests: a shared-memory card whose four callbacks copy
// between host memory and the simulated chip's card memory, and which checks every copy the
// library asks for against the card's layout (ring pages, transmit buffers, packet buffer room).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "../ethring.h"
#include "sim_ns8390.h"

namespace board {

struct Layout {
  unsigned long io_base = 0x300;
  int irq_line = 5;
  uint8_t tx_buffer_page = 0x40;   // two buffers of six pages
  uint8_t rx_first_page = 0x4c;
  uint8_t rx_stop_page = 0x80;
  bool word_mode = false;
  bool big_endian_words = false;
  uint32_t msg_level = 0;
  uint8_t hw_addr[6] = {0x00, 0x00, 0xc0, 0x12, 0x34, 0x56};
};

class TestBoard {
 public:
  explicit TestBoard(const Layout& layout = Layout());
  ~TestBoard();
  TestBoard(const TestBoard&) = delete;
  TestBoard& operator=(const TestBoard&) = delete;

  // Routes the chip's interrupt output to the device's interrupt line (off by default, so that a
  // test can call the service itself).
  void connect_irq();

  netdev* dev = nullptr;
  ei_private* ei = nullptr;
  sim::Ns8390 chip;
  Layout layout;

  // What the callbacks saw.
  struct Reset {
    uint8_t transceiver_select;
    bool lock_held;
    int irq_disable_depth;
  };
  std::vector<Reset> resets;
  struct TxCopy {
    uint8_t chip_imr;
    int irq_disable_depth;
    bool local_irqs_on;
    bool lock_held;
  };
  std::vector<TxCopy> tx_copies;
  std::vector<std::string> faults;  // copies the library asked for that leave the card's layout
  int headers_read = 0;
  int blocks_read = 0;
  int blocks_written = 0;

  // Drives the chip from the library's side as the platform would.
  int open();
  int close();
  int send(const std::vector<uint8_t>& frame, sk_buff** kept = nullptr);
  int service() { return ei_interrupt(layout.irq_line, dev); }
  void set_running(bool running);

  // Frames the library handed to netif_rx since the last call, as byte strings.
  std::vector<std::vector<uint8_t>> received();

 private:
  static TestBoard* from(netdev* dev);
  static void reset_card(netdev* dev);
  static void read_ring_header(netdev* dev, ring_header* header, int ring_page);
  static void write_tx_block(netdev* dev, int count, const unsigned char* data, int start_page);
  static void read_rx_block(netdev* dev, int count, sk_buff* skb, int ring_offset);
};

// A frame of `length` bytes to the given destination (from 02:00:00:00:00:01), bytes after the
// addresses counting up from `seed`.
std::vector<uint8_t> frame_to(const uint8_t (&dst)[6], unsigned length, uint8_t seed = 0);

}  // namespace board
