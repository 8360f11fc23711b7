// Packet buffers. tail_offset and end_offset count from buffer_start; the shared-info byte
// stamp_flags lies right behind the buffer end.
#pragma once

#include "slab.h"
#include "types.h"

// Describes a packet buffer and the inline arithmetic that locates its parts. Start and data are
// pointers while tail and end are offsets, so the helpers add buffer_start to get addresses. The
// two free wrappers differ just in the reason they pass on.
struct netdev;

struct sk_buff {
  sk_buff* next;
  sk_buff* prev;
  netdev* dev;
  u32 length;
  u16 link_protocol;
  u16 reserved;
  u8* buffer_start;
  u8* data_start;
  u32 tail_offset;
  u32 end_offset;
};

struct skb_shared_info {
  u8 stamp_flags;
  u8 reserved[7];
};

// stamp_flags
#define SKBTX_SW_TSTAMP 0x02
#define SKBTX_IN_PROGRESS 0x04

// How a buffer was freed: consumed (its work done) or dropped (lost).
#define SKB_REASON_CONSUMED 0
#define SKB_REASON_DROPPED 1

KP_EXTERN_C_BEGIN
sk_buff* __netdev_alloc_skb(netdev* dev, unsigned int length, gfp_t flags);
u8* skb_put(sk_buff* skb, unsigned int count);
u16 eth_type_trans(sk_buff* skb, netdev* dev);
int netif_rx(sk_buff* skb);
void skb_tstamp_tx(sk_buff* skb, void* hardware_stamps);
void __dev_kfree_skb_any(sk_buff* skb, int reason);
void consume_skb(sk_buff* skb);
void kfree_skb(sk_buff* skb);
KP_EXTERN_C_END

static inline u8* skb_tail_pointer(const sk_buff* skb) { return skb->buffer_start + skb->tail_offset; }
static inline u8* skb_end_pointer(const sk_buff* skb) { return skb->buffer_start + skb->end_offset; }
// The record begins at end_offset, outside the range that skb_tailroom counts, so filling the
// tailroom leaves it intact.
static inline skb_shared_info* skb_shinfo(const sk_buff* skb) {
  return reinterpret_cast<skb_shared_info*>(skb_end_pointer(skb));
}
// Unsigned subtraction: tail_offset must not exceed end_offset, or the result wraps to a huge
// room.
static inline unsigned int skb_tailroom(const sk_buff* skb) {
  return skb->end_offset - skb->tail_offset;
}
// Moves data and tail together and leaves length alone, so it suits a buffer still empty. With
// tail 0 and end 128, reserving 2 leaves a tailroom of 126.
static inline void skb_reserve(sk_buff* skb, unsigned int count) {
  skb->data_start += count;
  skb->tail_offset += count;
}
static inline sk_buff* netdev_alloc_skb(netdev* dev, unsigned int length) {
  return __netdev_alloc_skb(dev, length, GFP_ATOMIC);
}
static inline void dev_kfree_skb_any(sk_buff* skb) { __dev_kfree_skb_any(skb, SKB_REASON_DROPPED); }
static inline void dev_consume_skb_any(sk_buff* skb) { __dev_kfree_skb_any(skb, SKB_REASON_CONSUMED); }
