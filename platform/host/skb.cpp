// Packet buffers with their frees tracked (consumed or dropped) and leaks found.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kp/etherdevice.h"
#include "kp/netdevice.h"
#include "kp/skbuff.h"
#include "kp_host/model.h"
#include "kp_host/net.h"
#include "model_internal.h"

namespace {
// Headroom the platform leaves in front of the data of a new buffer.
constexpr unsigned kHeadroom = 32;
constexpr std::uint64_t kLive = 0x6c6976652d736b62ull, kFreed = 0x667265652d736b62ull;

// The model's own header in front of every buffer record: says whether the buffer is live.
struct Tracked {
  std::uint64_t state;
  sk_buff skb;
};

// Counts per thread, each on its own cache line, so that transmitting on several simulated
// processors shares no counter.
struct alignas(64) Shard {
  std::atomic<long> allocated{0}, consumed{0}, dropped{0}, stamped{0};
};
std::mutex shard_mutex;
// Never freed, and never destroyed at exit: a thread's counts outlive it.
std::vector<Shard*>& shards = *new std::vector<Shard*>;
thread_local Shard* my_shard = nullptr;

Shard& shard() {
  if (!my_shard) {
    my_shard = new Shard;
    std::lock_guard<std::mutex> guard(shard_mutex);
    shards.push_back(my_shard);
  }
  return *my_shard;
}

long total(std::atomic<long> Shard::*field) {
  std::lock_guard<std::mutex> guard(shard_mutex);
  long sum = 0;
  for (Shard* s : shards) sum += (s->*field).load(std::memory_order_relaxed);
  return sum;
}

std::mutex received_mutex;
std::vector<sk_buff*> received;
std::atomic<unsigned> received_count{0};

Tracked* tracked(sk_buff* skb) {
  return reinterpret_cast<Tracked*>(reinterpret_cast<char*>(skb) - offsetof(Tracked, skb));
}

sk_buff* allocate(netdev* dev, unsigned length) {
  auto* record = static_cast<Tracked*>(std::calloc(1, sizeof(Tracked)));
  // The shared-info record follows the buffer end.
  unsigned size = kHeadroom + length;
  auto* buffer = static_cast<u8*>(std::calloc(1, size + sizeof(skb_shared_info)));
  if (!record || !buffer) {
    std::free(record);
    std::free(buffer);
    return nullptr;
  }
  record->state = kLive;
  sk_buff* skb = &record->skb;
  skb->dev = dev;
  skb->buffer_start = buffer;
  skb->data_start = buffer + kHeadroom;
  skb->tail_offset = kHeadroom;
  skb->end_offset = size;
  shard().allocated.fetch_add(1, std::memory_order_relaxed);
  return skb;
}

void release(sk_buff* skb, bool consumed) {
  if (!skb) return;
  Tracked* record = tracked(skb);
  if (record->state != kLive) {
    kp::host::report_misuse("packet buffer freed twice or never allocated");
    return;
  }
  record->state = kFreed;
  (consumed ? shard().consumed : shard().dropped).fetch_add(1, std::memory_order_relaxed);
  std::free(skb->buffer_start);
  std::free(record);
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
  std::lock_guard<std::mutex> guard(received_mutex);
  received.push_back(skb);
  ++received_count;
  return 0;
}

void skb_tstamp_tx(sk_buff* skb, void* hardware_stamps) {
  (void)skb;
  (void)hardware_stamps;
  shard().stamped.fetch_add(1, std::memory_order_relaxed);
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

void reset_skb_counts(long live);

SkbCounts skb_counts() {
  SkbCounts counts;
  counts.consumed = static_cast<unsigned>(total(&Shard::consumed));
  counts.dropped = static_cast<unsigned>(total(&Shard::dropped));
  counts.stamped = static_cast<unsigned>(total(&Shard::stamped));
  counts.received = received_count;
  return counts;
}

std::size_t live_skbs() {
  return static_cast<std::size_t>(total(&Shard::allocated) - total(&Shard::consumed) -
                                  total(&Shard::dropped));
}

std::vector<sk_buff*> take_received() {
  std::lock_guard<std::mutex> guard(received_mutex);
  std::vector<sk_buff*> out;
  out.swap(received);
  return out;
}

// Live buffers stay counted across a reset, so that a leak is still seen by the next check.
void reset_skb_records() { reset_skb_counts(static_cast<long>(live_skbs())); }
void forget_live_skbs() { reset_skb_counts(0); }

void reset_skb_counts(long live) {
  {
    std::lock_guard<std::mutex> guard(shard_mutex);
    for (Shard* s : shards) {
      s->allocated = 0;
      s->consumed = 0;
      s->dropped = 0;
      s->stamped = 0;
    }
  }
  shard().allocated = live;
  received_count = 0;
}
}  // namespace kp::host
