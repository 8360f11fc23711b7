// NS8390 chip library: the record a board driver fills and the operations it calls.
//
// A board driver allocates its device with __alloc_ei_netdev, describes its card in the ei_private
// record at the start of the device's private area (its own area follows directly), supplies the
// four callbacks, installs ei_interrupt on its interrupt line with the device as cookie, and
// registers the device. The library programs the chip only by single-byte port accesses at the
// device's I/O base, and always leaves register page 0 selected when it releases its lock.
#pragma once

#include <kp/irq.h>
#include <kp/netdevice.h>
#include <kp/skbuff.h>
#include <kp/spinlock.h>
#include <kp/types.h>

#include "ns8390.h"  // ring_header, the chip's registers

// Bits of ei_private::flags.
enum : u8 {
  EI_WORD_MODE = 0x02,         // board: 16-bit transfers
  EI_BIG_ENDIAN_WORDS = 0x04,  // board: with EI_WORD_MODE, big-endian byte order
  EI_TX_ACTIVE = 0x08,         // library: a transmission is in progress
  EI_IRQ_MASKED = 0x10,        // library: the transmit path has masked the chip's interrupts
};

// Pages of each transmit buffer, enough for one full frame: buffer 2 begins this many pages after
// ei_private::tx_buffer_page.
enum : int { EI_TX_BUFFER_PAGES = 6 };

// ei_private::tx1_length and tx2_length: 0 for a free buffer, above 0 the length of the frame that
// waits in it, or this while the chip sends it.
enum : s16 {
  EI_TX_FREE = 0,
  EI_TX_SENDING = -1,
};

// ei_private::last_tx_slot: the buffer started last, by the transmit operation or by the
// transmit-done handling; once neither sends, the buffer that finished last.
enum : s16 {
  EI_TX1_STARTED_BY_XMIT = -1,
  EI_TX2_STARTED_BY_XMIT = -2,
  EI_TX1_STARTED_BY_DONE = 1,
  EI_TX2_STARTED_BY_DONE = 2,
  EI_IDLE_AFTER_TX1 = 20,
  EI_IDLE_AFTER_TX2 = 10,
};

// Bits of ei_private::msg_level the library looks at.
enum : u32 {
  EI_MSG_HW_ADDR_CHECK = 0x0002,  // read the hardware address back after writing it
  EI_MSG_RX_ERR = 0x0040,         // report receive errors
  EI_MSG_INTR = 0x0200,           // report and acknowledge interrupts left after the last pass
  EI_MSG_RX_POINTERS = 0x0800,    // check the receive ring pointers
};

struct ei_private {
  const char* chip_name;
  void (*reset_card)(netdev* dev);
  void (*read_ring_header)(netdev* dev, ring_header* header, int ring_page);
  void (*write_tx_block)(netdev* dev, int count, const unsigned char* data, int start_page);
  void (*read_rx_block)(netdev* dev, int count, sk_buff* skb, int ring_offset);
  unsigned long board_words[3];  // the library never touches these
  u8 multicast_filter[8];
  u8 flags;
  u8 tx_buffer_page;
  u8 rx_ring_first_page;
  u8 rx_ring_stop_page;
  u8 rx_next_page;
  u8 transceiver_select;
  u8 tx_queued;
  s16 tx1_length;
  s16 tx2_length;
  s16 last_tx_slot;
  u8 board_bytes[3];  // the library never touches these
  u32* board_register_map;  // nor this
  spinlock_t register_page_lock;
  u32 board_word;  // nor this
  u32 msg_level;
};
static_assert(offsetof(ei_private, chip_name) == 0);
static_assert(offsetof(ei_private, reset_card) == 8);
static_assert(offsetof(ei_private, read_ring_header) == 16);
static_assert(offsetof(ei_private, write_tx_block) == 24);
static_assert(offsetof(ei_private, read_rx_block) == 32);
static_assert(offsetof(ei_private, multicast_filter) == 64);
static_assert(offsetof(ei_private, flags) == 72);
static_assert(offsetof(ei_private, tx_buffer_page) == 73);
static_assert(offsetof(ei_private, rx_ring_first_page) == 74);
static_assert(offsetof(ei_private, rx_ring_stop_page) == 75);
static_assert(offsetof(ei_private, rx_next_page) == 76);
static_assert(offsetof(ei_private, transceiver_select) == 77);
static_assert(offsetof(ei_private, tx_queued) == 78);
static_assert(offsetof(ei_private, tx1_length) == 80);
static_assert(offsetof(ei_private, tx2_length) == 82);
static_assert(offsetof(ei_private, last_tx_slot) == 84);
static_assert(offsetof(ei_private, board_register_map) == 96);
static_assert(offsetof(ei_private, register_page_lock) == 104);
static_assert(offsetof(ei_private, msg_level) == 112);
static_assert(sizeof(ei_private) == 120);

KP_EXTERN_C_BEGIN
static inline ei_private* ei_priv(netdev* dev) { return static_cast<ei_private*>(netdev_priv(dev)); }

extern const netdev_ops ei_netdev_ops;
netdev* __alloc_ei_netdev(int size);
void NS8390_init(netdev* dev, int start);
int ei_open(netdev* dev);
int ei_close(netdev* dev);
netdev_stats* ei_get_stats(netdev* dev);
void ei_set_multicast_list(netdev* dev);
int ei_start_xmit(sk_buff* skb, netdev* dev);
void ei_tx_timeout(netdev* dev);
irqreturn_t ei_interrupt(int irq, void* dev_id);
void ei_poll(netdev* dev);
KP_EXTERN_C_END
