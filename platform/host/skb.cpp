// Packet buffers with their frees tracked (consumed or dropped) and leaks found.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "kp/etherdevice.h"
#include "kp/netdevice.h"
#include "kp/skbuff.h"
#include "kp_host/model.h"
#include "kp_host/net.h"
#include "model_internal.h"

namespace {
// Headroom the platform leaves in front of the data of a new buffer.
constexpr unsigned kHeadroom = 32;

std::mutex skb_mutex;
std::set<const sk_buff*> live;
std::vector<sk_buff*> received;
kp::host::SkbCounts counts;

sk_buff* allocate(netdev* dev, unsigned length) {
  auto* skb = static_cast<sk_buff*>(std::calloc(1, sizeof(sk_buff)));
  // The shared-info record follows the buffer end.
  unsigned size = kHeadroom + length;
  auto* buffer = static_cast<u8*>(std::calloc(1, size + sizeof(skb_shared_info)));
  if (!skb || !buffer) {
    std::free(skb);
    std::free(buffer);
    return nullptr;
  }
  skb->dev = dev;
  skb->buffer_start = buffer;
  skb->data_start = buffer + kHeadroom;
  skb->tail_offset = kHeadroom;
  skb->end_offset = size;
  std::lock_guard<std::mutex> guard(skb_mutex);
  live.insert(skb);
  return skb;
}

void release(sk_buff* skb, bool consumed) {
  if (!skb) return;
  {
    std::lock_guard<std::mutex> guard(skb_mutex);
    if (!live.erase(skb)) {
      kp::host::report_misuse("packet buffer freed twice or never allocated");
      return;
    }
    ++(consumed ? counts.consumed : counts.dropped);
  }
  std::free(skb->buffer_start);
  std::free(skb);
}
}  // namespace

extern "C" {
sk_buff* __netdev_alloc_skb(netdev* dev, unsigned int length, gfp_t flags) {
  (void)flags;
  if (kp::host::should_fail("__netdev_alloc_skb")) return nullptr;
  return allocate(dev, length);
}

u8* skb_put(sk_buff* skb, unsigned int count) {
  if (count > skb_tailroom(skb)) {
    // The platform stops here rather than write past the buffer.
    kp::host::report_misuse("skb_put past the end of the buffer");
    std::abort();
  }
  u8* old_tail = skb_tail_pointer(skb);
  skb->tail_offset += count;
  skb->length += count;
  return old_tail;
}

u16 eth_type_trans(sk_buff* skb, netdev* dev) {
  skb->dev = dev;
  if (skb->length < ETH_HLEN) return 0;
  const u8* header = skb->data_start;
  skb->data_start += ETH_HLEN;
  skb->length -= ETH_HLEN;
  unsigned type = header[12] << 8 | header[13];
  // Frames with a length field instead of a type are 802.3 frames (protocol 1, network order).
  u16 protocol = type >= 0x600 ? static_cast<u16>(header[12] | header[13] << 8) : u16{0x0100};
  return protocol;
}

int netif_rx(sk_buff* skb) {
  std::lock_guard<std::mutex> guard(skb_mutex);
  received.push_back(skb);
  ++counts.received;
  return 0;
}

void skb_tstamp_tx(sk_buff* skb, void* hardware_stamps) {
  (void)skb;
  (void)hardware_stamps;
  std::lock_guard<std::mutex> guard(skb_mutex);
  ++counts.stamped;
}

void __dev_kfree_skb_any(sk_buff* skb, int reason) { release(skb, reason == SKB_REASON_CONSUMED); }
void consume_skb(sk_buff* skb) { release(skb, true); }
void kfree_skb(sk_buff* skb) { release(skb, false); }
}

namespace kp::host {
sk_buff* make_frame(netdev* dev, unsigned length) {
  sk_buff* skb = allocate(dev, length);
  u8* data = skb_put(skb, length);
  for (unsigned i = 0; i < length; ++i) data[i] = static_cast<u8>(i);
  return skb;
}

int transmit(netdev* dev, sk_buff* skb) { return dev->ops->start_xmit(skb, dev); }

SkbCounts skb_counts() {
  std::lock_guard<std::mutex> guard(skb_mutex);
  return counts;
}

std::size_t live_skbs() {
  std::lock_guard<std::mutex> guard(skb_mutex);
  return live.size();
}

std::vector<sk_buff*> take_received() {
  std::lock_guard<std::mutex> guard(skb_mutex);
  std::vector<sk_buff*> out;
  out.swap(received);
  return out;
}

void reset_skb_records() {
  std::lock_guard<std::mutex> guard(skb_mutex);
  counts = {};
}
}  // namespace kp::host
