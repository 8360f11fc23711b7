// Fuzz target: arbitrary receive-ring contents, ring headers, CURR/BNRY values and interrupt
// causes from the card, served by the library's interrupt service. The board fixture checks that
// no copy leaves the ring or the packet buffer; here we check that the service ends, and that
// every frame handed to the stack is whole and of a legal length.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kp_host/devices.h"
#include "kp_host/model.h"
#include "kp_host/net.h"
#include "test_board.h"

namespace {

struct Input {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  uint8_t byte() { return pos < size ? data[pos++] : 0; }
};

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kp::host::reset();
  kp::host::reset_irq_lines();
  Input in{data, size};

  board::Layout layout;
  layout.rx_first_page = static_cast<uint8_t>(0x4c + in.byte() % 0x20);
  layout.rx_stop_page = static_cast<uint8_t>(layout.rx_first_page + 1 + in.byte() % 0x60);
  uint8_t levels = in.byte();
  layout.msg_level = (levels & 1 ? EI_MSG_RX_ERR : 0) | (levels & 2 ? EI_MSG_INTR : 0) |
                     (levels & 4 ? EI_MSG_RX_POINTERS : 0);
  uint8_t fail_nth = in.byte();

  {
    board::TestBoard b(layout);
    b.open();
    if (fail_nth & 0x80)
      kp::host::fail_call("__netdev_alloc_skb",
                          kp::host::call_count("__netdev_alloc_skb") + 1 + (fail_nth & 0x0f));

    // Card memory of the ring from the input, repeated to fill it.
    unsigned first = layout.rx_first_page * ns8390::PAGE_BYTES, stop = layout.rx_stop_page * ns8390::PAGE_BYTES;
    size_t ring_start = in.pos;
    size_t ring_bytes = in.size > ring_start ? in.size - ring_start : 0;
    if (ring_bytes > 0) {
      for (unsigned a = first; a < stop; a++)
        b.chip.mem()[a] = data[ring_start + (a - first) % ring_bytes];
    }

    // A few rounds of pointers and causes, each followed by a service call.
    for (int round = 0; round < 4 && in.pos < in.size; round++) {
      uint8_t curr = in.byte(), bnry = in.byte(), causes = in.byte();
      b.chip.set_bnry(bnry);
      b.chip.place_raw(layout.rx_first_page, {}, curr);
      if (causes & 0x80) b.chip.set_stuck_isr_bits(causes & ns8390::ISR_INTERRUPTS);
      else b.chip.raise(causes | ns8390::ISR_PRX);
      b.service();
      check(b.faults.empty());
      b.chip.set_stuck_isr_bits(0);
    }

    const netdev_stats& s = b.dev->device_stats;
    auto frames = b.received();
    check(frames.size() == s.packets_received);
    uint64_t bytes = 0;
    for (auto& f : frames) {
      check(f.size() >= 60 && f.size() <= 1518);
      bytes += f.size();
    }
    check(bytes == s.bytes_received);
    check(b.chip.bad_page_selects == 0);
  }
  return 0;
}
