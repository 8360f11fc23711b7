// NS8390 chip library.
//
// One spin lock per device, register_page_lock, covers every use of the chip's registers and the
// transmit state. Process-context operations take it with local interrupts disabled; the transmit
// path and the time-out recovery mask the chip's interrupts under it, then disable the device's
// interrupt line without waiting and take it plainly, so the frame is copied to the card with
// local interrupts on; the interrupt service takes it plainly.
#include "ethring.h"

#include <kp/crc32.h>
#include <kp/delay.h>
#include <kp/etherdevice.h>
#include <kp/module.h>
#include <kp/port_io.h>
#include <kp/printk.h>
#include <kp/string.h>

KP_EXTERN_C_BEGIN

using namespace ns8390;

// The commands the library gives. Remote DMA is always off: the board's callbacks move the data.
enum : u8 {
  CMD_STOP = CR_PAGE0 | CR_RD_ABORT | CR_STP,
  CMD_START = CR_PAGE0 | CR_RD_ABORT | CR_STA,
  CMD_TRANSMIT = CR_PAGE0 | CR_RD_ABORT | CR_STA | CR_TXP,
  CMD_PAGE0 = CR_PAGE0 | CR_RD_ABORT,  // start and stop clear: the run state stays as it is
  CMD_STOP_PAGE1 = CR_PAGE1 | CR_RD_ABORT | CR_STP,
  CMD_PAGE1 = CR_PAGE1 | CR_RD_ABORT,
};
static_assert(CMD_STOP == 0x21 && CMD_START == 0x22 && CMD_TRANSMIT == 0x26 && CMD_PAGE0 == 0x20 &&
              CMD_STOP_PAGE1 == 0x61 && CMD_PAGE1 == 0x60);

enum : u8 {
  ISR_EVENTS = ISR_PRX | ISR_PTX | ISR_RXE | ISR_TXE | ISR_OVW | ISR_CNT,
  ISR_ALL = 0xff,  // acknowledges every interrupt
  IMR_NONE = 0x00,
  IMR_EVENTS = ISR_EVENTS,  // every interrupt the library serves, RDC aside
  // The low four bits of a frame's status: intact (PRX) and no error bit.
  RSR_FRAME_RESULT = RSR_PRX | RSR_CRC | RSR_FAE | RSR_FO,
  // What a register reads on a card that is gone.
  ABSENT_CARD = 0xff,
};
static_assert(IMR_EVENTS == 0x3f && RSR_FRAME_RESULT == 0x0f);

enum : int {
  MAX_RX_PER_DRAIN = 9,
  MAX_SERVICE_PASSES = 11,
  DEFAULT_WATCHDOG_TICKS = 200,
};
enum : unsigned {
  MIN_FRAME = 60,  // shorter frames are padded with zeros
  MAX_FRAME = 1518,
};
enum : unsigned long { ONE_MILLISECOND = 1000 * KP_UDELAY_MULT };

#define ETHRING_VERSION "ethring: NS8390 chip library v1.10\n"

static void ei_outb(netdev* dev, u8 reg, u8 value) { outb(value, dev->io_base + reg); }
static u8 ei_inb(netdev* dev, u8 reg) { return inb(dev->io_base + reg); }

static bool has(u8 flags, u8 bit) { return (flags & bit) != 0; }

// The ring page before `page`, cyclically: BNRY always names a page inside the ring, so that the
// chip's ring-full check (CURR reaching BNRY) keeps working when reading resumes at the first page.
static u8 page_before(const ei_private* ei, u8 page) {
  return page == ei->rx_ring_first_page ? static_cast<u8>(ei->rx_ring_stop_page - 1)
                                        : static_cast<u8>(page - 1);
}

static bool in_ring(const ei_private* ei, u8 page) {
  return page >= ei->rx_ring_first_page && page < ei->rx_ring_stop_page;
}

// A transmit buffer's state: any negative length counts as the buffer being sent (EI_TX_SENDING is
// the one the library writes), above 0 as a frame waiting.
static bool tx_sending(s16 length) { return length < 0; }
static bool tx_waiting(s16 length) { return length > 0; }

// Bit 0 asks for the version banner at the first allocation; nothing else reads it.
unsigned int msg_enable;
enum : unsigned { MSG_ENABLE_BANNER = 0x01 };
MODULE_LICENSE("GPL");
MODULE_PARM_DESC(msg_enable, "Debug message level (see kovra/netdevice.h for bitmap)");
module_param(msg_enable, uint, 0444);

static int version_printed KP_SYMBOL(version_printed);

static void ethdev_setup(netdev* dev);
static void __NS8390_init(netdev* dev, int start);
static void do_set_multicast_list(netdev* dev);
static void NS8390_trigger_send(netdev* dev, unsigned int length, int start_page);
static void ei_tx_intr(netdev* dev);
static void ei_receive(netdev* dev);
static int __ei_interrupt(netdev* dev);

const netdev_ops ei_netdev_ops = {
    .open = ei_open,
    .close = ei_close,
    .start_xmit = ei_start_xmit,
    .set_receive_mode = ei_set_multicast_list,
    .set_mac_addr = eth_mac_addr,
    .validate_addr = eth_validate_addr,
    .change_mtu = eth_change_mtu,
    .tx_timeout = ei_tx_timeout,
    .get_stats = ei_get_stats,
    .poll = ei_poll,
};

// --- allocation and chip initialisation ------------------------------------------------------

static void ethdev_setup(netdev* dev) {
  ei_private* ei = ei_priv(dev);
  if ((msg_enable & MSG_ENABLE_BANNER) && version_printed++ == 0) printk(KERN_INFO "%s", ETHRING_VERSION);
  ether_setup(dev);
  spin_lock_init(&ei->register_page_lock);
}

netdev* __alloc_ei_netdev(int size) {
  netdev* dev = alloc_netdev_mqs(static_cast<int>(sizeof(ei_private)) + size, "eth%d",
                                 NET_NAME_UNKNOWN, ethdev_setup, 1, 1);
  if (dev) dev->ops = &ei_netdev_ops;
  return dev;
}

static void __NS8390_init(netdev* dev, int start) {
  ei_private* ei = ei_priv(dev);
  u8 dcr = DCR_FT1 | DCR_LS;
  if (has(ei->flags, EI_WORD_MODE)) {
    dcr |= DCR_WTS;
    if (has(ei->flags, EI_BIG_ENDIAN_WORDS)) dcr |= DCR_BOS;
  }
  ei_outb(dev, CR, CMD_STOP);
  ei_outb(dev, DCR, dcr);
  ei_outb(dev, RBCR0, 0);
  ei_outb(dev, RBCR1, 0);
  ei_outb(dev, RCR, RCR_MON);
  ei_outb(dev, TCR, TCR_LB_INTERNAL);
  ei_outb(dev, TPSR, ei->tx_buffer_page);
  ei_outb(dev, PSTART, ei->rx_ring_first_page);
  ei_outb(dev, BNRY, static_cast<u8>(ei->rx_ring_stop_page - 1));
  ei_outb(dev, PSTOP, ei->rx_ring_stop_page);
  ei->rx_next_page = ei->rx_ring_first_page;
  ei_outb(dev, ISR, ISR_ALL);
  ei_outb(dev, IMR, IMR_NONE);

  ei_outb(dev, CR, CMD_STOP_PAGE1);
  for (int i = 0; i < 6; i++) {
    ei_outb(dev, PAR0 + i, dev->hw_addr[i]);
    if ((ei->msg_level & EI_MSG_HW_ADDR_CHECK) && ei_inb(dev, PAR0 + i) != dev->hw_addr[i])
      netdev_err(dev, "Hw. address read/write mismap %d\n", i);
  }
  ei_outb(dev, CURR, ei->rx_ring_first_page);
  ei_outb(dev, CR, CMD_STOP);

  ei->flags &= static_cast<u8>(~EI_TX_ACTIVE);
  ei->tx1_length = EI_TX_FREE;
  ei->tx2_length = EI_TX_FREE;
  if (!start) return;

  ei_outb(dev, ISR, ISR_ALL);
  ei_outb(dev, IMR, IMR_EVENTS);
  ei_outb(dev, CR, CMD_START);
  ei_outb(dev, TCR, TCR_LB_NORMAL);
  ei_outb(dev, RCR, RCR_AB);
  do_set_multicast_list(dev);
}

void NS8390_init(netdev* dev, int start) { __NS8390_init(dev, start); }

// Programs the multicast hash filter and the receive mode. Caller holds register_page_lock.
static void do_set_multicast_list(netdev* dev) {
  ei_private* ei = ei_priv(dev);
  bool promiscuous = dev->if_flags & IFF_PROMISC;
  bool all_multicast = dev->if_flags & IFF_ALLMULTI;

  if (promiscuous || all_multicast) {
    for (u8& b : ei->multicast_filter) b = 0xff;
  } else {
    for (u8& b : ei->multicast_filter) b = 0;
    if (dev->multicast_count) {
      netdev_hw_addr* entry;
      netdev_for_each_mc_addr(entry, dev) {
        // The top six bits of the address's CRC-32, in the chip's bit order, pick the filter bit.
        u32 index = bitrev32(crc32_le(~0u, entry->addr, ETH_ALEN)) >> 26;
        ei->multicast_filter[index / 8] |= static_cast<u8>(1u << (index % 8));
      }
    }
  }

  // The filter bytes go in while the chip examines frames without taking multicast ones.
  if (netif_running(dev)) ei_outb(dev, RCR, RCR_AB);
  ei_outb(dev, CR, CMD_PAGE1);
  for (int i = 0; i < 8; i++) ei_outb(dev, MAR0 + i, ei->multicast_filter[i]);
  ei_outb(dev, CR, CMD_PAGE0);

  if (promiscuous) ei_outb(dev, RCR, RCR_AB | RCR_AM | RCR_PRO);
  else if (all_multicast || dev->multicast_count) ei_outb(dev, RCR, RCR_AB | RCR_AM);
  else ei_outb(dev, RCR, RCR_AB);
}

// --- open, close, statistics, receive mode ---------------------------------------------------

int ei_open(netdev* dev) {
  ei_private* ei = ei_priv(dev);
  if (dev->watchdog_timeout <= 0) dev->watchdog_timeout = DEFAULT_WATCHDOG_TICKS;

  unsigned long flags;
  spin_lock_irqsave(&ei->register_page_lock, flags);
  __NS8390_init(dev, 1);
  netif_start_queue(dev);
  spin_unlock_irqrestore(&ei->register_page_lock, flags);
  ei->flags &= static_cast<u8>(~EI_IRQ_MASKED);
  return 0;
}

int ei_close(netdev* dev) {
  ei_private* ei = ei_priv(dev);
  unsigned long flags;
  spin_lock_irqsave(&ei->register_page_lock, flags);
  __NS8390_init(dev, 0);
  spin_unlock_irqrestore(&ei->register_page_lock, flags);
  netif_stop_queue(dev);
  return 0;
}

netdev_stats* ei_get_stats(netdev* dev) {
  ei_private* ei = ei_priv(dev);
  netdev_stats* stats = &dev->device_stats;
  if (!netif_running(dev)) return stats;

  unsigned long flags;
  spin_lock_irqsave(&ei->register_page_lock, flags);
  stats->receive_frame_errors += ei_inb(dev, CNTR0);
  stats->receive_crc_errors += ei_inb(dev, CNTR1);
  stats->receive_missed += ei_inb(dev, CNTR2);
  spin_unlock_irqrestore(&ei->register_page_lock, flags);
  return stats;
}

void ei_set_multicast_list(netdev* dev) {
  ei_private* ei = ei_priv(dev);
  unsigned long flags;
  spin_lock_irqsave(&ei->register_page_lock, flags);
  do_set_multicast_list(dev);
  spin_unlock_irqrestore(&ei->register_page_lock, flags);
}

// --- transmit --------------------------------------------------------------------------------

static void NS8390_trigger_send(netdev* dev, unsigned int length, int start_page) {
  ei_outb(dev, CR, CMD_PAGE0);
  if (ei_inb(dev, CR) & CR_TXP) {
    netdev_warn(dev, "trigger_send() called with the transmitter busy\n");
    return;
  }
  ei_outb(dev, TBCR0, static_cast<u8>(length & 0xff));
  ei_outb(dev, TBCR1, static_cast<u8>(length >> 8));
  ei_outb(dev, TPSR, static_cast<u8>(start_page));
  ei_outb(dev, CR, CMD_TRANSMIT);
}

int ei_start_xmit(sk_buff* skb, netdev* dev) {
  ei_private* ei = ei_priv(dev);
  unsigned int length = skb->length;
  const unsigned char* data = skb->data_start;
  unsigned char padded[MIN_FRAME];
  if (length < MIN_FRAME) {
    for (unsigned char& b : padded) b = 0;
    memcpy(padded, data, length);
    data = padded;
    length = MIN_FRAME;
  }

  // Mask the chip first, so that a handler on another processor finishes and no new one starts
  // once the line is off; then the copy runs with local interrupts enabled.
  unsigned long flags;
  spin_lock_irqsave(&ei->register_page_lock, flags);
  ei_outb(dev, IMR, IMR_NONE);
  spin_unlock_irqrestore(&ei->register_page_lock, flags);

  disable_irq_nosync(dev->irq_line);
  spin_lock(&ei->register_page_lock);
  ei->flags |= EI_IRQ_MASKED;

  int output_page;
  if (ei->tx1_length == EI_TX_FREE) {
    output_page = ei->tx_buffer_page;
    ei->tx1_length = static_cast<s16>(length);
  } else if (ei->tx2_length == EI_TX_FREE) {
    output_page = ei->tx_buffer_page + EI_TX_BUFFER_PAGES;
    ei->tx2_length = static_cast<s16>(length);
  } else {
    ei->flags &= static_cast<u8>(~EI_IRQ_MASKED);
    netif_stop_queue(dev);
    ei_outb(dev, IMR, IMR_EVENTS);
    spin_unlock(&ei->register_page_lock);
    enable_irq(dev->irq_line);
    dev->device_stats.transmit_errors++;
    return NETDEV_TX_BUSY;
  }

  ei->write_tx_block(dev, static_cast<int>(length), data, output_page);

  if (has(ei->flags, EI_TX_ACTIVE)) {
    // The transmit-done handling starts this buffer once the other one is through.
    ei->tx_queued++;
  } else {
    ei->flags |= EI_TX_ACTIVE;
    NS8390_trigger_send(dev, length, output_page);
    if (output_page == ei->tx_buffer_page) {
      ei->tx1_length = EI_TX_SENDING;
      ei->last_tx_slot = EI_TX1_STARTED_BY_XMIT;
    } else {
      ei->tx2_length = EI_TX_SENDING;
      ei->last_tx_slot = EI_TX2_STARTED_BY_XMIT;
    }
  }

  if (ei->tx1_length != EI_TX_FREE && ei->tx2_length != EI_TX_FREE) netif_stop_queue(dev);
  else netif_start_queue(dev);

  ei->flags &= static_cast<u8>(~EI_IRQ_MASKED);
  ei_outb(dev, IMR, IMR_EVENTS);
  spin_unlock(&ei->register_page_lock);
  enable_irq(dev->irq_line);

  u8 stamp = skb_shinfo(skb)->stamp_flags;
  if ((stamp & SKBTX_SW_TSTAMP) && !(stamp & SKBTX_IN_PROGRESS)) skb_tstamp_tx(skb, nullptr);
  __dev_kfree_skb_any(skb, SKB_REASON_CONSUMED);

  dev->device_stats.bytes_transmitted += length;
  return 0;
}

// Transmit-done: accounts the finished frame and starts the other buffer if a frame waits there.
// Runs inside the interrupt service with register_page_lock held.
static void ei_tx_intr(netdev* dev) {
  ei_private* ei = ei_priv(dev);
  u8 status = ei_inb(dev, TSR);
  ei_outb(dev, ISR, ISR_PTX);
  ei->tx_queued--;

  if (tx_sending(ei->tx1_length)) {
    if (ei->last_tx_slot != EI_TX1_STARTED_BY_DONE && ei->last_tx_slot != EI_TX1_STARTED_BY_XMIT)
      printk(KERN_ERR "%s: bogus last_tx_buffer %d, tx1=%d\n", ei->chip_name, ei->last_tx_slot,
             ei->tx1_length);
    ei->tx1_length = EI_TX_FREE;
    if (tx_waiting(ei->tx2_length)) {
      ei->flags |= EI_TX_ACTIVE;
      NS8390_trigger_send(dev, static_cast<unsigned>(ei->tx2_length),
                          ei->tx_buffer_page + EI_TX_BUFFER_PAGES);
      dev->last_tx_time = jiffies;
      ei->tx2_length = EI_TX_SENDING;
      ei->last_tx_slot = EI_TX2_STARTED_BY_DONE;
    } else {
      ei->flags &= static_cast<u8>(~EI_TX_ACTIVE);
      ei->last_tx_slot = EI_IDLE_AFTER_TX1;
    }
  } else if (tx_sending(ei->tx2_length)) {
    if (ei->last_tx_slot != EI_TX2_STARTED_BY_DONE && ei->last_tx_slot != EI_TX2_STARTED_BY_XMIT)
      printk(KERN_ERR "%s: bogus last_tx_buffer %d, tx2=%d\n", ei->chip_name, ei->last_tx_slot,
             ei->tx2_length);
    ei->tx2_length = EI_TX_FREE;
    if (tx_waiting(ei->tx1_length)) {
      ei->flags |= EI_TX_ACTIVE;
      NS8390_trigger_send(dev, static_cast<unsigned>(ei->tx1_length), ei->tx_buffer_page);
      dev->last_tx_time = jiffies;
      ei->tx1_length = EI_TX_SENDING;
      ei->last_tx_slot = EI_TX1_STARTED_BY_DONE;
    } else {
      ei->flags &= static_cast<u8>(~EI_TX_ACTIVE);
      ei->last_tx_slot = EI_IDLE_AFTER_TX2;
    }
  }

  netdev_stats* stats = &dev->device_stats;
  if (status & TSR_COL) stats->collisions++;
  if (status & TSR_PTX) {
    stats->packets_transmitted++;
  } else {
    stats->transmit_errors++;
    if (status & TSR_ABT) {
      stats->transmit_aborted++;
      stats->collisions += 16;
    }
    if (status & TSR_CRS) stats->transmit_carrier_errors++;
    if (status & TSR_FU) stats->transmit_fifo_errors++;
    if (status & TSR_CDH) stats->transmit_heartbeat_errors++;
    if (status & TSR_OWC) stats->transmit_window_errors++;
  }
  netif_tx_wake_queue(&dev->tx_queues[0]);
}

void ei_tx_timeout(netdev* dev) {
  ei_private* ei = ei_priv(dev);
  dev->device_stats.transmit_errors++;

  unsigned long flags;
  spin_lock_irqsave(&ei->register_page_lock, flags);
  u8 isr = ei_inb(dev, ISR);
  spin_unlock_irqrestore(&ei->register_page_lock, flags);

  // Nothing pending and nothing ever sent: the board may be using the wrong transceiver.
  if (isr == 0 && dev->device_stats.packets_transmitted == 0) ei->transceiver_select ^= 1;

  disable_irq_nosync(dev->irq_line);
  spin_lock(&ei->register_page_lock);
  ei->reset_card(dev);
  __NS8390_init(dev, 1);
  spin_unlock(&ei->register_page_lock);
  enable_irq(dev->irq_line);
  netif_tx_wake_queue(&dev->tx_queues[0]);
}

// --- receive ---------------------------------------------------------------------------------

// Drains up to nine frames from the receive ring. Caller holds register_page_lock.
static void ei_receive(netdev* dev) {
  ei_private* ei = ei_priv(dev);
  netdev_stats* stats = &dev->device_stats;
  const int ring_pages = ei->rx_ring_stop_page - ei->rx_ring_first_page;

  for (int frames = 0; frames < MAX_RX_PER_DRAIN; frames++) {
    ei_outb(dev, CR, CMD_PAGE1);
    u8 current = ei_inb(dev, CURR);
    ei_outb(dev, CR, CMD_PAGE0);

    // BNRY comes from the card: a value that points outside the ring is read as "the page before
    // the ring's first page", so the library never asks the board for a page outside the ring.
    u8 after_boundary = static_cast<u8>(ei_inb(dev, BNRY) + 1);
    u8 this_page = in_ring(ei, after_boundary) ? after_boundary : ei->rx_ring_first_page;

    if ((ei->msg_level & EI_MSG_RX_POINTERS) && ei->rx_next_page != this_page &&
        !(after_boundary == 0 && current == ABSENT_CARD))
      netdev_err(dev, "mismatched read page pointers %2x vs %2x\n", this_page, ei->rx_next_page);

    if (this_page == current) break;

    ring_header header;
    ei->read_ring_header(dev, &header, this_page);
    unsigned int byte_count = header.byte_count;
    int expected = static_cast<u8>(this_page + 1 + (byte_count >> 8));
    int next_page = header.next_page;
    if (next_page != expected && next_page != expected + 1 && next_page != expected - ring_pages &&
        next_page != expected + 1 - ring_pages) {
      // The ring is no longer trustworthy: drop everything up to CURR.
      ei->rx_next_page = current;
      ei_outb(dev, BNRY, page_before(ei, current));
      stats->receive_errors++;
      continue;
    }

    int length = static_cast<int>(byte_count) - 4;
    u8 status = header.frame_status;
    if (byte_count - 64u > MAX_FRAME - MIN_FRAME) {
      stats->receive_errors++;
      stats->receive_length_errors++;
    } else if ((status & RSR_FRAME_RESULT) == RSR_PRX) {
      sk_buff* skb = __netdev_alloc_skb(dev, static_cast<unsigned>(length) + 2, GFP_ATOMIC);
      if (!skb) {
        if (ei->msg_level & EI_MSG_RX_ERR)
          netdev_err(dev, "Couldn't allocate a sk_buff of size %d\n", length);
        stats->receive_dropped++;
        break;  // the frame stays in the ring for the next drain
      }
      skb_reserve(skb, 2);  // aligns the IP header behind the 14-byte Ethernet header
      skb_put(skb, static_cast<unsigned>(length));
      ei->read_rx_block(dev, length, skb, this_page * PAGE_BYTES + sizeof(ring_header));
      skb->link_protocol = eth_type_trans(skb, dev);
      netif_rx(skb);
      stats->packets_received++;
      stats->bytes_received += static_cast<unsigned>(length);
      if (status & RSR_PHY) stats->multicast_received++;
    } else {
      if (ei->msg_level & EI_MSG_RX_ERR)
        netdev_err(dev, "bogus packet: status=%#2x nxpg=%#2x size=%d\n", status, header.next_page,
                   static_cast<int>(byte_count));
      stats->receive_errors++;
      if (status & RSR_FO) stats->receive_fifo_errors++;
    }

    u8 next = header.next_page;
    if (!in_ring(ei, next)) {
      netdev_notice(dev, "next frame inconsistency, %#2x\n", next);
      next = ei->rx_ring_first_page;
    }
    ei->rx_next_page = next;
    ei_outb(dev, BNRY, page_before(ei, next));
  }
  ei_outb(dev, ISR, ISR_PRX | ISR_RXE);
}

// The receive ring overflowed: stop the chip, drain the ring in loopback, and restart a
// transmission that the stop cut short.
static void ei_rx_overrun(netdev* dev) {
  bool was_sending = ei_inb(dev, CR) & CR_TXP;
  ei_outb(dev, CR, CMD_STOP);
  dev->device_stats.receive_overruns++;
  for (int i = 0; i < 10; i++) __const_udelay(ONE_MILLISECOND);
  ei_outb(dev, RBCR0, 0);
  ei_outb(dev, RBCR1, 0);
  bool resend = was_sending && !(ei_inb(dev, ISR) & (ISR_PTX | ISR_TXE));
  ei_outb(dev, TCR, TCR_LB_INTERNAL);
  ei_outb(dev, CR, CMD_START);
  ei_receive(dev);
  ei_outb(dev, ISR, ISR_OVW);
  ei_outb(dev, TCR, TCR_LB_NORMAL);
  if (resend) ei_outb(dev, CR, CMD_TRANSMIT);
}

// --- interrupt service -----------------------------------------------------------------------

static void ei_tx_err(netdev* dev) {
  netdev_stats* stats = &dev->device_stats;
  u8 status = ei_inb(dev, TSR);
  ei_outb(dev, ISR, ISR_TXE);
  if (status & (TSR_ABT | TSR_FU)) {
    ei_tx_intr(dev);
    return;
  }
  stats->transmit_errors++;
  if (status & TSR_CRS) stats->transmit_carrier_errors++;
  if (status & TSR_CDH) stats->transmit_heartbeat_errors++;
  if (status & TSR_OWC) stats->transmit_window_errors++;
}

static int __ei_interrupt(netdev* dev) {
  ei_private* ei = ei_priv(dev);
  netdev_stats* stats = &dev->device_stats;
  spin_lock(&ei->register_page_lock);

  if (has(ei->flags, EI_IRQ_MASKED)) {
    // The transmit path writes IMR 0 before it sets irq_masked and sets IMR again only after
    // clearing it, so the chip's mask is 0 here; IMR itself cannot be read on page 0.
    netdev_err(dev, "Interrupted while interrupts are masked! isr=%#2x imr=%#2x\n",
               ei_inb(dev, ISR), IMR_NONE);
    spin_unlock(&ei->register_page_lock);
    return IRQ_NONE;
  }

  ei_outb(dev, CR, CMD_PAGE0);
  u8 status = ei_inb(dev, ISR);
  if (!status) {
    spin_unlock(&ei->register_page_lock);
    return IRQ_NONE;
  }

  for (int pass = 1; pass <= MAX_SERVICE_PASSES; pass++) {
    if (!netif_running(dev)) {
      netdev_warn(dev, "interrupt from stopped card\n");
      ei_outb(dev, ISR, status);
      spin_unlock(&ei->register_page_lock);
      return IRQ_HANDLED;
    }
    if (status & ISR_OVW) ei_rx_overrun(dev);
    else if (status & (ISR_PRX | ISR_RXE)) ei_receive(dev);

    if (status & ISR_PTX) ei_tx_intr(dev);
    else if (status & ISR_TXE) ei_tx_err(dev);

    if (status & ISR_CNT) {
      stats->receive_frame_errors += ei_inb(dev, CNTR0);
      stats->receive_crc_errors += ei_inb(dev, CNTR1);
      stats->receive_missed += ei_inb(dev, CNTR2);
      ei_outb(dev, ISR, ISR_CNT);
    }
    if (status & ISR_RDC) ei_outb(dev, ISR, ISR_RDC);

    ei_outb(dev, CR, CMD_START);
    status = ei_inb(dev, ISR);
    if (!status) {
      spin_unlock(&ei->register_page_lock);
      return IRQ_HANDLED;
    }
  }

  if (ei->msg_level & EI_MSG_INTR) {
    ei_outb(dev, CR, CMD_START);
    if (status != ABSENT_CARD) netdev_warn(dev, "Too much work at interrupt, status %#2.2x\n", status);
    ei_outb(dev, ISR, ISR_EVENTS);
  }
  spin_unlock(&ei->register_page_lock);
  return IRQ_HANDLED;
}

irqreturn_t ei_interrupt(int irq, void* dev_id) {
  (void)irq;
  return __ei_interrupt(static_cast<netdev*>(dev_id));
}

void ei_poll(netdev* dev) {
  disable_irq(dev->irq_line);
  __ei_interrupt(dev);
  enable_irq(dev->irq_line);
}

// --- module ----------------------------------------------------------------------------------

static int ethring_init(void) { return 0; }
static void ethring_exit(void) {}
module_init(ethring_init);
module_exit(ethring_exit);

EXPORT_SYMBOL(NS8390_init);
EXPORT_SYMBOL(__alloc_ei_netdev);
EXPORT_SYMBOL(ei_close);
EXPORT_SYMBOL(ei_get_stats);
EXPORT_SYMBOL(ei_interrupt);
EXPORT_SYMBOL(ei_netdev_ops);
EXPORT_SYMBOL(ei_open);
EXPORT_SYMBOL(ei_poll);
EXPORT_SYMBOL(ei_set_multicast_list);
EXPORT_SYMBOL(ei_start_xmit);
EXPORT_SYMBOL(ei_tx_timeout);

KP_EXTERN_C_END
