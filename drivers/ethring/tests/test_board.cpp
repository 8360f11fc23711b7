/*
 * Couples one device record to a simulated chip and supplies the four card callbacks that the
 * library calls for resets and copies. Register accesses reach the chip through the attached port
 * handlers, while the callbacks find their board through a pointer stored just behind the
 * library's private record. Each callback records what it saw, and a copy that leaves the card's
 * layout goes into `faults` instead of being carried out, so a test can check both afterwards.
 */
#include "test_board.h"

#include <cstring>

#include "kp_host/devices.h"
#include "kp_host/model.h"
#include "kp_host/net.h"

namespace board {

namespace {
constexpr unsigned kTxBufferBytes = unsigned{EI_TX_BUFFER_PAGES} * ns8390::PAGE_BYTES;
}

TestBoard::TestBoard(const Layout& l) : chip(static_cast<uint16_t>(l.io_base)), layout(l) {
  kp::host::attach_ports(
      l.io_base, 16, [this](unsigned long port) { return chip.read(static_cast<uint16_t>(port)); },
      [this](unsigned long port, uint8_t v) { chip.write(static_cast<uint16_t>(port), v); });
  // The extra room holds a single pointer placed directly after ei_private; from() reads it back
  // at the same place.
  dev = __alloc_ei_netdev(sizeof(TestBoard*));
  // On a failed allocation dev and ei stay null, which the destructor allows for.
  if (!dev) return;
  ei = ei_priv(dev);
  *reinterpret_cast<TestBoard**>(ei + 1) = this;
  dev->io_base = l.io_base;
  dev->irq_line = l.irq_line;
  memcpy(dev->hw_addr, l.hw_addr, 6);
  ei->chip_name = "sim8390";
  ei->reset_card = reset_card;
  ei->read_ring_header = read_ring_header;
  ei->write_tx_block = write_tx_block;
  ei->read_rx_block = read_rx_block;
  ei->flags |= (l.word_mode ? EI_WORD_MODE : 0) | (l.big_endian_words ? EI_BIG_ENDIAN_WORDS : 0);
  ei->tx_buffer_page = l.tx_buffer_page;
  ei->rx_ring_first_page = l.rx_first_page;
  ei->rx_ring_stop_page = l.rx_stop_page;
  ei->msg_level = l.msg_level;
}

TestBoard::~TestBoard() {
  // The interrupt handler and the port lambdas refer to dev and this board, so both are detached
  // before the device is freed.
  kp::host::clear_irq_handler(static_cast<unsigned>(layout.irq_line));
  kp::host::detach_ports(layout.io_base);
  for (sk_buff* skb : kp::host::take_received()) consume_skb(skb);
  if (dev) free_netdev(dev);
}

void TestBoard::connect_irq() {
  unsigned line = static_cast<unsigned>(layout.irq_line);
  kp::host::set_irq_handler(line, ei_interrupt, dev);
  chip.on_assert = [line] { kp::host::raise_irq(line); };
}

void TestBoard::set_running(bool running) {
  if (running) dev->run_state |= 1ul << KP_STATE_RUNNING;
  else dev->run_state &= ~(1ul << KP_STATE_RUNNING);
}

// As the platform brings an interface up and down: the running bit changes first.
int TestBoard::open() {
  set_running(true);
  return dev->ops->open(dev);
}

int TestBoard::close() {
  set_running(false);
  return dev->ops->close(dev);
}

int TestBoard::send(const std::vector<uint8_t>& frame, sk_buff** kept) {
  sk_buff* skb = kp::host::make_frame(dev, static_cast<unsigned>(frame.size()));
  if (!frame.empty()) memcpy(skb->data_start, frame.data(), frame.size());
  int result = dev->ops->start_xmit(skb, dev);
  // Only a busy result leaves the buffer with the caller: it is handed on through `kept`, or freed
  // here when the test does not want it.
  if (result == NETDEV_TX_BUSY) {
    if (kept) *kept = skb;
    else kfree_skb(skb);
  }
  return result;
}

std::vector<std::vector<uint8_t>> TestBoard::received() {
  std::vector<std::vector<uint8_t>> out;
  for (sk_buff* skb : kp::host::take_received()) {
    // eth_type_trans has moved the data past the 14-byte Ethernet header.
    out.emplace_back(skb->data_start - 14, skb->data_start + skb->length);
    consume_skb(skb);
  }
  return out;
}

TestBoard* TestBoard::from(netdev* dev) {
  return *reinterpret_cast<TestBoard**>(ei_priv(dev) + 1);
}

void TestBoard::reset_card(netdev* dev) {
  TestBoard* b = from(dev);
  // Only notes the state at the call; the chip model itself is not reset here.
  b->resets.push_back({b->ei->transceiver_select, spin_is_locked(&b->ei->register_page_lock),
                       kp::host::irq_disable_depth(static_cast<unsigned>(dev->irq_line))});
}

void TestBoard::read_ring_header(netdev* dev, ring_header* header, int ring_page) {
  TestBoard* b = from(dev);
  b->headers_read++;
  if (ring_page < b->ei->rx_ring_first_page || ring_page >= b->ei->rx_ring_stop_page) {
    b->faults.push_back("ring header read from page " + std::to_string(ring_page));
    // A zeroed header gives the library defined contents even though the read was refused.
    memset(header, 0, sizeof *header);
    return;
  }
  b->chip.mem_read(static_cast<unsigned>(ring_page) * ns8390::PAGE_BYTES, header, sizeof *header);
}

// A frame that runs past the ring's last page continues at its first page.
void TestBoard::read_rx_block(netdev* dev, int count, sk_buff* skb, int ring_offset) {
  TestBoard* b = from(dev);
  b->blocks_read++;
  unsigned first = b->ei->rx_ring_first_page * ns8390::PAGE_BYTES, stop = b->ei->rx_ring_stop_page * ns8390::PAGE_BYTES;
  // tail_offset counts from buffer_start, so the headroom is taken off: a tail at 1516 with data
  // starting at 2 leaves room for 1514 bytes.
  unsigned room = skb->tail_offset - static_cast<unsigned>(skb->data_start - skb->buffer_start);
  if (ring_offset < static_cast<int>(first) || ring_offset >= static_cast<int>(stop) || count < 0 ||
      static_cast<unsigned>(count) > room) {
    b->faults.push_back("ring block read of " + std::to_string(count) + " bytes at " +
                        std::to_string(ring_offset) + " into " + std::to_string(room));
    return;
  }
  unsigned pos = static_cast<unsigned>(ring_offset);
  for (int i = 0; i < count; i++) {
    // The wrap is tested before each byte. With the default layout, two bytes from 0x7fff come
    // from 0x7fff and then 0x4c00.
    if (pos >= stop) pos = first;
    skb->data_start[i] = b->chip.mem()[pos++];
  }
}

void TestBoard::write_tx_block(netdev* dev, int count, const unsigned char* data, int start_page) {
  TestBoard* b = from(dev);
  b->blocks_written++;
  // Taken before the range check, so a refused copy is recorded as well.
  b->tx_copies.push_back({b->chip.imr(),
                          kp::host::irq_disable_depth(static_cast<unsigned>(dev->irq_line)),
                          kp::host::local_irqs_enabled(),
                          spin_is_locked(&b->ei->register_page_lock)});
  int buffer1 = b->ei->tx_buffer_page, buffer2 = buffer1 + EI_TX_BUFFER_PAGES;
  // A copy must begin exactly at a buffer's first page, 0x40 or 0x46 by default, and fit in its
  // six pages (1536 bytes).
  if ((start_page != buffer1 && start_page != buffer2) || count < 0 ||
      static_cast<unsigned>(count) > kTxBufferBytes) {
    b->faults.push_back("transmit block of " + std::to_string(count) + " bytes at page " +
                        std::to_string(start_page));
    return;
  }
  b->chip.mem_write(static_cast<unsigned>(start_page) * ns8390::PAGE_BYTES, data, static_cast<unsigned>(count));
}

std::vector<uint8_t> frame_to(const uint8_t (&dst)[6], unsigned length, uint8_t seed) {
  std::vector<uint8_t> f(length);
  for (unsigned i = 0; i < length; i++) f[i] = static_cast<uint8_t>(seed + i);
  // The addresses overwrite the first twelve counted bytes, so byte 12 holds seed + 12, not seed.
  // A length below 12 simply cuts the addresses short.
  for (unsigned i = 0; i < 6 && i < length; i++) f[i] = dst[i];
  static const uint8_t src[6] = {0x02, 0, 0, 0, 0, 0x01};
  for (unsigned i = 0; i < 6 && 6 + i < length; i++) f[6 + i] = src[i];
  return f;
}

}  // namespace board
